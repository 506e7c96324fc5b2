#include "app/velkaro_app.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/app_font.h"
#include "app/bubble_color.h"
#include "app/screens/auth_gate.h"
#include "app/screens/calc_gate.h"
#include "app/screens/lock_screen.h"
#include "app/system_theme_watcher.h"
#include "app/theme.h"
#include "app/theme_controller.h"
#include "app/theme_palette.h"
#include "app/widgets/common/buzz_shake.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/snack_bar_host.h"

namespace {

QPointer<Navigator>& navKey() {
    static QPointer<Navigator> nav;
    return nav;
}

std::function<Route*()>& firstRoute() {
    static std::function<Route*()> factory;
    return factory;
}

// A picture of the window before a theme change, fading out over the new theme.
class ThemeFade : public QWidget {
public:
    ThemeFade(QWidget* parent, QPixmap before) : QWidget(parent), before_(std::move(before)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(parent->rect());
        auto* fade = new QVariantAnimation(this);
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        fade->setDuration(200);
        connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            opacity_ = v.toReal();
            update();
        });
        connect(fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
        show();
        raise();
        fade->start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setOpacity(opacity_);
        p.drawPixmap(0, 0, before_);
    }

private:
    QPixmap before_;
    qreal opacity_ = 1;
};

}  // namespace

Navigator* VelkaroApp::rootNavigator() {
    return navKey().data();
}

void VelkaroApp::setFirstRoute(std::function<Route*()> factory) {
    firstRoute() = std::move(factory);
}

VelkaroApp::VelkaroApp(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Velkaro"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    escape->setAutoRepeat(true);
    connect(escape, &QShortcut::activated, this, [this] {
        // While the calculator or the lock screen covers the program, nothing behind it may react.
        if (calcGate_ && calcGate_->calculator()) return;
        if (lockGate_ && lockGate_->lockScreen()) return;
        if (auto* nav = rootNavigator()) nav->maybePop();
    });

    for (Notifier* holder :
         std::initializer_list<Notifier*>{&ThemeController::instance(), &BubbleColor::instance(),
                                          &ThemePalette::instance(), &AppFont::instance()})
        connect(holder, &Notifier::changed, this, [this] { applyTheme(true); });

    // In the system mode a switch of the operating system's theme is followed at once.
    connect(new SystemThemeWatcher(this), &SystemThemeWatcher::changed, this, [this] {
        if (ThemeController::instance().value() == ThemeMode::System) applyTheme(true);
    });

    applyTheme(false);
    buildShell();
}

// Re-applying the theme restyles and repaints every view in place; the navigator and its routes
// keep their state, so a change made on the settings screen does not throw the user out of it.
void VelkaroApp::applyTheme(bool animate) {
    QPixmap before;
    if (animate && isVisible() && width() > 0) before = grab();
    VelkaroTheme::apply(ThemeController::instance().effectiveDark() ? VelkaroTheme::dark()
                                                                    : VelkaroTheme::light());
    for (QWidget* w : findChildren<QWidget*>()) w->update();
    if (!before.isNull()) new ThemeFade(this, before);
    emit themeApplied();
}

void VelkaroApp::buildShell() {
    delete shell_;
    auto* nav = new Navigator;
    nav->setObjectName(QStringLiteral("rootNavigator"));
    navKey() = nav;
    nav->keepOnTop(new SnackBarHost(nav));
    nav->push(firstRoute() ? firstRoute()() : new AuthGate(nav));

    // From the inside out, so that the gates cover every route, dialogs included, and a buzz
    // shakes the calculator and the lock screen too.
    lockGate_ = new LockGate(nav);
    calcGate_ = new CalcGate(lockGate_);
    shell_ = new BuzzShake(calcGate_, this);
    shell_->setObjectName(QStringLiteral("shell"));
    layout()->addWidget(shell_);
}
