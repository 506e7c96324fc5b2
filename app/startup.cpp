#include "app/startup.h"

#include <QApplication>
#include <QLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWidget>

#include "app/app_font.h"
#include "app/assets_path.h"
#include "app/bubble_color.h"
#include "app/build_config.h"
#include "app/licence_registry.h"
#include "app/missing_config_app.h"
#include "app/screens/vault_recovery_page.h"
#include "app/services/chat_service.h"
#include "app/services/device_wipe.h"
#include "app/services/diag_http_client.h"
#include "app/services/diag_log.h"
#include "app/services/live_channel.h"
#include "app/services/local_vault.h"
#include "app/services/panico.h"
#include "app/services/secure_session_storage.h"
#include "app/services/wallpaper.h"
#include "app/settings_steps.h"
#include "app/startup_failure_page.h"
#include "app/startup_step.h"
#include "app/theme.h"
#include "app/theme_controller.h"
#include "app/theme_palette.h"
#include "app/utils.h"
#include "app/velkaro_app.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/log/log_sink.h"
#include "platform/prefs/prefs.h"

namespace {

QtMessageHandler& previousHandler() {
    static QtMessageHandler h = nullptr;
    return h;
}

// Qt's own error reports go to the log and then on to the default presentation.
void qtMessageHook(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        DiagLog::write(QStringLiteral("ERROR Qt: ") + message);
    if (previousHandler()) previousHandler()(type, context, message);
}

void installErrorHooks() {
    previousHandler() = qInstallMessageHandler(qtMessageHook);
    setLogSink([](const QString& line) { DiagLog::write(line); });
    setUncaughtErrorHandler([](std::exception_ptr error) {
        DiagLog::write(QStringLiteral("ERROR sin capturar: ") + errorMessage(error));
    });
}

void loadLocaleData() {
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
    auto* translator = new QTranslator(qApp);
    if (translator->load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
}

// Replaces whatever the window shows with the given view.
void show(QWidget* window, QWidget* view) {
    if (!window->layout()) {
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    while (auto* item = window->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    window->layout()->addWidget(view);
}

// The process-wide backend client: every HTTP request goes through the logging client.
QCoro::Task<> connectBackend(QString url, QString anonKey) {
    // The session store is the first to read the preferences: a damaged file fails this step.
    co_await Prefs::open();
    BackendOptions options;
    options.url = QUrl(url);
    options.anonKey = anonKey;
    options.http = std::make_unique<DiagHttpClient>(std::make_unique<QtHttpClient>(), DiagLog::instance());
    options.sessionStore = std::make_unique<SecureSessionStorage>(SecureSessionStorage::legacyKeyFor());
    co_await BackendClient::initialize(std::move(options));
}

// Every sign-in state change, for the life of the process.
void logSessionChanges() {
    static Subscription subscription;
    subscription = BackendClient::instance().auth().onAuthStateChange().listen(
        [](const AuthState& state) {
            DiagLog::write(QStringLiteral("sesión: ") + authChangeEventName(state.event) +
                           (state.session ? QString() : QStringLiteral(" (sin sesión)")));
        },
        [](std::exception_ptr error) {
            DiagLog::write(QStringLiteral("sesión ERROR: ") + errorMessage(error));
        });
}

const QString kVaultStep = QStringLiteral("caja fuerte");

// The settings steps from the given one on, then the app. A vault that cannot be opened pauses
// the start on the recovery page, which resumes it after a wipe the user agreed to.
QCoro::Task<> finishStart(QPointer<QWidget> window, QList<StartupStep> steps) {
    auto& log = DiagLog::instance();
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const StartupStep step = steps[i];
        std::exception_ptr failure;
        try {
            co_await runStep(log, step.label, step.action);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        if (step.label == kVaultStep && window) {
            const QList<StartupStep> rest = steps.mid(i + 1);
            auto resume = [window, rest] { launchDetached(finishStart(window, rest)); };
            // The app that applies the chosen theme is not built yet; the page wears it already.
            VelkaroTheme::apply(ThemeController::instance().effectiveDark() ? VelkaroTheme::dark()
                                                                            : VelkaroTheme::light());
            show(window, new VaultRecoveryPage(errorText(failure), log.path(), resume));
            co_return;
        }
        // Rather than an empty window: the failed step, its sentence and where the log lies.
        if (window) show(window, new StartupFailurePage(step.label, errorText(failure), log.path()));
        std::rethrow_exception(failure);
    }

    Panico::registerNotice([]() -> QCoro::Task<> {
        DiagLog::write(QStringLiteral("pánico: aviso de otra app de empresa, borrando"));
        auto wiping = wipeDevice();
        co_await wiping;
    });
    // Decrypted files of an earlier run do not outlive it.
    {
        auto dropping = ChatService::instance().dropDecryptedTempFiles();
        co_await dropping;
    }
    log.log(QStringLiteral("arranque: listo, abriendo la app"));
    if (window) show(window, new VelkaroApp);
}

}  // namespace

QCoro::Task<> runMain(QPointer<QWidget> window, QString url, QString anonKey) {
    registerBundledLicences();
    auto& log = DiagLog::instance();
    co_await log.init();
    installErrorHooks();
    loadLocaleData();

    if (url.isEmpty() || anonKey.isEmpty()) {
        if (window) show(window, new MissingConfigApp);
        co_return;
    }

    const QString connecting = QStringLiteral("supabase");
    try {
        // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
        const std::function<QCoro::Task<>()> connect = [url, anonKey] {
            return connectBackend(url, anonKey);
        };
        co_await runStep(log, connecting, connect);
    } catch (...) {
        if (window)
            show(window, new StartupFailurePage(connecting, errorText(std::current_exception()), log.path()));
        throw;
    }
    logSessionChanges();
    RealtimeKeeper::instance().start();
    auto finishing = finishStart(window, settingsSteps());
    co_await finishing;
}
