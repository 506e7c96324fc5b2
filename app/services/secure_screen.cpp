/*
 * Counts the views that ask for protection and switches it only when the count leaves or returns
 * to zero. The switch goes through a replaceable function, by default the system's capture
 * exclusion on Windows and a refusal elsewhere. An event filter on the main window uses the same
 * function when the native handle changes, guided by the last requested state.
 */
#include "app/services/secure_screen.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include "app/services/window_attention.h"
#include "platform/log/log_sink.h"

#ifdef _WIN32
#include "platform/win32/main_window.h"
#endif

namespace {

int viewsAsking = 0;
bool protectedNow = false;

bool systemProtect(QWidget* window, bool on) {
#ifdef _WIN32
    void* handle = win32::mainWindow();
    // winId() creates the native window if there is none yet, so a widget that was never shown can
    // still be protected.
    if (!handle && window) handle = reinterpret_cast<void*>(window->winId());
    const win32::AffinityResult result = win32::setExcludedFromCapture(handle, on);
    if (!result.ok)
        logLine(
            QStringLiteral("pantalla segura: Windows no aplicó la protección (error %1)").arg(result.error));
    return result.ok;
#else
    Q_UNUSED(window);
    Q_UNUSED(on);
    // Logged once per process, since each switch would otherwise repeat the same line.
    static bool told = false;
    if (!told) logLine(QStringLiteral("pantalla segura: este sistema no protege la ventana de las capturas"));
    told = true;
    return false;
#endif
}

SecureScreen::Protector& protector() {
    static SecureScreen::Protector p = systemProtect;
    return p;
}

// Re-applies the protection when the main window gets a new native handle: the system's setting
// belongs to the handle, not to the widget.
class WindowWatch : public QObject {
public:
    void follow(QWidget* window) {
        if (window == window_) return;
        // The QPointer turns null when the widget is destroyed, so the filter is never removed
        // from a dead window.
        if (window_) window_->removeEventFilter(this);
        window_ = window;
        if (window) window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Also sent when the old handle goes; only a new one needs the setting.
        if (watched == window_ && event->type() == QEvent::WinIdChange && protectedNow &&
            window_->internalWinId())
            protector()(window_, true);
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> window_;
};

WindowWatch& watch() {
    static auto* w = new WindowWatch;
    return *w;
}

}  // namespace

int SecureScreen::count() {
    return viewsAsking;
}

void SecureScreen::setProtector(Protector p) {
    protector() = p ? std::move(p) : Protector(systemProtect);
}

QCoro::Task<> SecureScreen::enter() {
    // With two views the count goes 1, 2; the first leave brings it to 1 and changes nothing, the
    // second reaches 0 and lifts the protection.
    if (++viewsAsking == 1) protect(true);
    co_return;
}

QCoro::Task<> SecureScreen::leave() {
    if (viewsAsking == 0) co_return;
    if (--viewsAsking == 0) protect(false);
    co_return;
}

void SecureScreen::protect(bool on) {
    // Records the request, not the outcome: after a refusal, a new native handle still gets
    // another attempt. It is set before the protector runs, so the event filter sees the new
    // state.
    protectedNow = on;
    QWidget* window = WindowAttention::mainWindow();
    watch().follow(window);
    protector()(window, on);
}
