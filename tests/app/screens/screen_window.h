#pragma once

// A window as the program has it around its pages: a navigator with a first page and the
// snack-bar host; pictures of it go to VELKARO_SCREENSHOT_DIR when that is set.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "app/theme.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "platform/async/detached.h"

struct ScreenWindow {
    explicit ScreenWindow(QSize size = QSize(600, 900)) {
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new Navigator(&window);
        layout->addWidget(nav);
        host = new SnackBarHost(nav);
        nav->keepOnTop(host);
        home = new Route;
        nav->push(home);
        window.show();
    }

    // What a pushed page popped with; shared, since a page may complete after the window is gone.
    struct Popped {
        QVariant value;
        bool done = false;
    };
    std::shared_ptr<Popped> open(Route* page) {
        auto out = std::make_shared<Popped>();
        launchDetached([](Navigator* n, Route* r, std::shared_ptr<Popped> result) -> QCoro::Task<> {
            result->value = co_await n->push(r);
            result->done = true;
        }(nav, page, out));
        return out;
    }

    static void pause(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // One picture in the light and one in the dark theme, when pictures are wanted.
    void shoot(const QString& name) {
        const QString dir = qEnvironmentVariable("VELKARO_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        for (const bool dark : {false, true}) {
            VelkaroTheme::apply(dark ? VelkaroTheme::dark() : VelkaroTheme::light());
            pause(400);
            window.grab().save(QDir(dir).filePath(
                name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
        }
        VelkaroTheme::apply(VelkaroTheme::light());
        pause(100);  // screens rebuild for the theme a moment later
    }

    QWidget window;
    Navigator* nav;
    SnackBarHost* host;
    Route* home;
};
