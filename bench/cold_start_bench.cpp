// Cold start: from launching the process to the first painted frame of the sign-in screen, and (signed in)
// of the home page, as the median of ten fresh processes each, with the resident memory at that
// point; next to a bare Qt window painted by the same kind of process, the floor any start pays.
//
// Needs the local backend (VELKARO_BACKEND_ENV, as the tests). Each child runs with its own HOME and
// XDG folders, so nothing of the user's own data is read or written.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "app/startup.h"
#include "app/velkaro_app.h"
#include "app/widgets/kit/navigator.h"
#include "platform/async/detached.h"
#include "tests/platform/backend/backend_fixture.h"

namespace {

// Monotonic milliseconds, comparable between processes: the parent stamps the start, the child the paint.
double monotonicMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Reports the first paint of a widget of the given class, then ends the process.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QByteArray className) : className_(std::move(className)) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (!done_ && e->type() == QEvent::Paint && o->metaObject()->className() == className_) {
            done_ = true;
            std::printf("%.3f %.1f\n", monotonicMs(), residentMiB());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        }
        return false;
    }

private:
    QByteArray className_;
    bool done_ = false;
};

template <typename T = QWidget>
T* named(QWidget& root, const QString& name) {
    for (T* w : root.findChildren<T*>())
        if (w->accessibleName() == name && w->isVisible() && w->isEnabled()) return w;
    return nullptr;
}

// Enters anonymously through the sign-in screen, as a user would, so the session is on disk.
void enterAnonymously(QWidget& window) {
    auto* poll = new QTimer(&window);
    auto stage = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, stage] {
        if (*stage == 0) {
            if (auto* b = named<QAbstractButton>(window, QStringLiteral("Entrar sin correo (anónimo)"))) {
                QTest::mouseClick(b, Qt::LeftButton);
                *stage = 1;
            }
        } else if (*stage == 1) {
            // The dialog's own button, not the sign-in form's one of the same name.
            QWidget* dialog = VelkaroApp::rootNavigator() ? VelkaroApp::rootNavigator()->top() : nullptr;
            auto* f = named<QLineEdit>(window, QStringLiteral("Tu nombre (lo verán los demás)"));
            auto* b = dialog ? named<QAbstractButton>(*dialog, QStringLiteral("Entrar")) : nullptr;
            if (f && b) {
                f->setText(QStringLiteral("Medida"));
                QTest::mouseClick(b, Qt::LeftButton);
                *stage = 2;
            }
        } else if (auto* b = named<QAbstractButton>(window, QStringLiteral("Entendido"))) {
            QTest::mouseClick(b, Qt::LeftButton);
        }
    });
    poll->start(50);
}

int child(const QString& mode, int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velkaro"));
    QApplication::setOrganizationName(QStringLiteral("Velkaro"));
    QWidget window;
    window.resize(480, 800);
    if (mode == QLatin1String("bare")) {
        FirstPaint watch("QWidget");
        window.installEventFilter(&watch);
        window.show();
        return app.exec();
    }
    FirstPaint watch(mode == QLatin1String("signin") ? "AuthScreen" : "HomeScreen");
    app.installEventFilter(&watch);
    window.show();
    if (mode == QLatin1String("prepare")) enterAnonymously(window);
    launchDetached(runMain(&window, backend_fixture::env().url, backend_fixture::env().anonKey));
    QTimer::singleShot(60'000, &app, [] { QCoreApplication::exit(2); });
    return app.exec();
}

struct Sample {
    double ms = 0;
    double mib = 0;
};

std::optional<Sample> runChild(const QString& self, const QString& mode, const QString& home) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.insert(QString::fromLatin1(v), home + u'/' + QString::fromLatin1(v).toLower());
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    const double started = monotonicMs();
    p.start(self, {QStringLiteral("--child"), mode});
    if (!p.waitForFinished(90'000) || p.exitCode() != 0) {
        std::fprintf(stderr, "cold_start: %s run failed (%d): %s\n", qPrintable(mode), p.exitCode(),
                     p.readAllStandardError().right(400).constData());
        return std::nullopt;
    }
    const QList<QByteArray> parts = p.readAllStandardOutput().trimmed().split(' ');
    return Sample{parts.value(0).toDouble() - started, parts.value(1).toDouble()};
}

Sample median(QList<Sample> s) {
    std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    return s.value(s.size() / 2);
}

const char* label(const QString& mode) {
    if (mode == QLatin1String("bare")) return "bare Qt window";
    if (mode == QLatin1String("signin")) return "sign-in screen (no session)";
    return "home page (signed in)";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && QByteArray(argv[1]) == "--child") return child(QString::fromLatin1(argv[2]), argc, argv);

    QCoreApplication app(argc, argv);
    if (!backend_fixture::env().ok) {
        std::fprintf(stderr, "cold_start: no local backend (VELKARO_BACKEND_ENV)\n");
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    constexpr int kRuns = 10;
    QTemporaryDir signedIn;
    if (!runChild(self, QStringLiteral("prepare"), signedIn.path())) return 1;

    std::printf("cold start, median of %d processes (ms from process start to the first paint; RSS)\n",
                kRuns);
    std::optional<Sample> bare;
    for (const QString& mode : {QStringLiteral("bare"), QStringLiteral("signin"), QStringLiteral("home")}) {
        QList<Sample> samples;
        for (int i = 0; i < kRuns; ++i) {
            QTemporaryDir fresh;
            const auto s =
                runChild(self, mode, mode == QLatin1String("home") ? signedIn.path() : fresh.path());
            if (!s) return 1;
            samples << *s;
        }
        const Sample m = median(samples);
        if (!bare) bare = m;
        std::printf("  %-28s %8.1f ms  %6.1f MiB   x%.2f of a bare Qt window\n", label(mode), m.ms, m.mib,
                    m.ms / bare->ms);
    }
    return 0;
}
