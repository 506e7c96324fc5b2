/*
 * Turns a message text into the chosen target language through a remote function call. translate
 * answers from the cache when it can, refuses encrypted texts, and leaves the request and the
 * reading of the reply to ask. load and setTarget decide the target, which is part of each cache
 * key. A refusal or an unusable reply becomes a TranslationException, while a network failure
 * keeps its own exception type.
 */
#include "app/services/translation_service.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/prefs/prefs.h"

TranslationService& TranslationService::instance() {
    // The null backend makes ask look up the process-wide client on each call, so creating this
    // service does not touch the client.
    static TranslationService service(nullptr, Prefs::instance());
    return service;
}

TranslationService::TranslationService(BackendClient* backend, Prefs& prefs)
    : backend_(backend), prefs_(prefs) {}

const QList<QPair<QString, QString>>& TranslationService::languages() {
    static const QList<QPair<QString, QString>> list{
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("en"), QStringLiteral("Inglés")},
        {QStringLiteral("fr"), QStringLiteral("Francés")},
        {QStringLiteral("de"), QStringLiteral("Alemán")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("pt"), QStringLiteral("Portugués")},
        {QStringLiteral("nl"), QStringLiteral("Neerlandés")},
        {QStringLiteral("pl"), QStringLiteral("Polaco")},
        {QStringLiteral("ru"), QStringLiteral("Ruso")},
        {QStringLiteral("uk"), QStringLiteral("Ucraniano")},
        {QStringLiteral("tr"), QStringLiteral("Turco")},
        {QStringLiteral("ar"), QStringLiteral("Árabe")},
        {QStringLiteral("zh"), QStringLiteral("Chino")},
        {QStringLiteral("ja"), QStringLiteral("Japonés")},
        {QStringLiteral("ko"), QStringLiteral("Coreano")},
        {QStringLiteral("ro"), QStringLiteral("Rumano")},
        {QStringLiteral("sv"), QStringLiteral("Sueco")},
        {QStringLiteral("el"), QStringLiteral("Griego")},
    };
    return list;
}

QString TranslationService::nameOf(const QString& code) {
    for (const auto& [c, name] : languages())
        if (c == code) return name;
    return code.toUpper();
}

QCoro::Task<> TranslationService::load() {
    target_ = prefs_.getString(kPrefKey).value_or(QStringLiteral("es"));
    co_return;
}

QCoro::Task<> TranslationService::setTarget(QString code) {
    target_ = code;
    // Keys already carry the target, so this only drops results: switching back to an earlier
    // language asks the backend again.
    cache_.clear();
    prefs_.setString(kPrefKey, code);
    co_return;
}

QCoro::Task<std::optional<Translation>> TranslationService::translate(QString text, QString messageId,
                                                                      bool encrypted) {
    // With target "es" and message "42" the key is "es:42".
    const QString key = target_ + QLatin1Char(':') + messageId;
    if (const auto hit = cache_.constFind(key); hit != cache_.constEnd()) co_return *hit;
    const QString trimmed = text.trimmed();
    // This comes before the encryption check, so a blank text in an encrypted chat yields none
    // instead of an exception.
    if (trimmed.isEmpty()) co_return std::nullopt;
    if (encrypted) throw TranslationException(kSecretChatSentence);
    QCoro::Task<std::optional<Translation>> call = ask(trimmed);
    std::optional<Translation> result = co_await call;
    // The key of the target asked for: a target changed meanwhile does not receive this result.
    if (result) cache_.insert(key, *result);
    co_return result;
}

QCoro::Task<std::optional<Translation>> TranslationService::ask(QString text) {
    // A copy, because target_ may change while the call is suspended and the comparison below must
    // use the language that was requested.
    const QString target = target_;
    BackendClient& backend = backend_ ? *backend_ : BackendClient::instance();
    const QJsonObject body{{QStringLiteral("text"), text}, {QStringLiteral("target"), target}};
    QJsonValue answer;
    std::optional<QByteArray> refused;
    try {
        // Named arguments: GCC 12 destroys temporaries of a co_await expression twice.
        const QString name = QStringLiteral("translate");
        QCoro::Task<QJsonValue> call = backend.functions().invoke(name, body);
        answer = co_await call;
    } catch (const BackendError& e) {
        // Only an answer the backend really gave has a body worth reading; a network failure goes
        // to the caller unchanged.
        if (e.isNetworkFailure()) throw;
        refused = e.body();
    }
    if (refused) {
        const QJsonDocument doc = QJsonDocument::fromJson(*refused);
        const QJsonValue error = doc.object().value(QStringLiteral("error"));
        // A body such as {"error":"X"} shows X; a body that is not an object, or an error that is
        // empty or not a string, shows the general sentence.
        throw TranslationException(doc.isObject() && error.isString() && !error.toString().isEmpty()
                                       ? error.toString()
                                       : kUnavailableSentence);
    }
    if (!answer.isObject()) throw TranslationException(kUnavailableSentence);
    const QJsonObject object = answer.toObject();
    // Drops the region so that it compares with the plain target codes: "pt-BR" becomes "pt",
    // which for target "pt" yields none.
    const QString source = object.value(QStringLiteral("source")).toString().section(QLatin1Char('-'), 0, 0);
    if (source == target) co_return std::nullopt;
    co_return Translation{object.value(QStringLiteral("text")).toString(), source};
}
