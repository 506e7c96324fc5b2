#include "app/services/secure_screen.h"

#include <QWidget>

#include "app/services/diag_log.h"
#include "app/services/window_attention.h"

#ifdef _WIN32
#include "platform/win32/main_window.h"
#endif

namespace {
int viewsAsking = 0;
}

int SecureScreen::count() {
    return viewsAsking;
}

QCoro::Task<> SecureScreen::enter() {
    if (++viewsAsking == 1) protect(true);
    co_return;
}

QCoro::Task<> SecureScreen::leave() {
    if (viewsAsking == 0) co_return;
    if (--viewsAsking == 0) protect(false);
    co_return;
}

void SecureScreen::protect(bool on) {
#ifdef _WIN32
    void* window = win32::mainWindow();
    if (!window)
        if (QWidget* w = WindowAttention::mainWindow()) window = reinterpret_cast<void*>(w->winId());
    const win32::AffinityResult result = win32::setExcludedFromCapture(window, on);
    if (!result.ok)
        DiagLog::write(
            QStringLiteral("pantalla segura: Windows no aplicó la protección (error %1)").arg(result.error));
#else
    Q_UNUSED(on);
    static bool told = false;
    if (!told)
        DiagLog::write(QStringLiteral("pantalla segura: este sistema no protege la ventana de las capturas"));
    told = true;
#endif
}
