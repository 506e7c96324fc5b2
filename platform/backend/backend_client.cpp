/*
 * Wires HTTP, auth, functions and realtime into one client for the process and offers table,
 * storage and procedure calls on top. Auth supplies the bearer for HTTP requests and the token for
 * the realtime socket. initialize() must finish before instance() is used.
 */
#include "platform/backend/backend_client.h"

#include <QJsonDocument>
#include <stdexcept>

#include "platform/backend/json_body.h"
#include "platform/backend/rest_error.h"
#include "platform/backend/storage_error.h"

namespace {

// A function-local static, built on first use, so it does not depend on the order in which other
// globals are set up.
std::unique_ptr<BackendClient>& processClient() {
    static std::unique_ptr<BackendClient> client;
    return client;
}

std::unique_ptr<SessionStore> orMemory(std::unique_ptr<SessionStore> store) {
    return store ? std::move(store) : std::make_unique<MemorySessionStore>();
}

}  // namespace

// Fills the gaps in the options before the other members are built, since they take references
// into options_. It therefore has to be initialised first.
BackendClient::BackendClient(BackendOptions options)
    : options_([&] {
          options.sessionStore = orMemory(std::move(options.sessionStore));
          options.verifierStore = orMemory(std::move(options.verifierStore));
          if (!options.http) options.http = std::make_unique<QtHttpClient>();
          if (!options.clock) options.clock = &Clock::system();
          return std::move(options);
      }()),
      http_(options_.url, options_.anonKey, *options_.http),
      auth_(std::make_unique<AuthClient>(http_, *options_.sessionStore, *options_.verifierStore, options_)),
      functions_(http_),
      realtime_(
          std::make_unique<RealtimeClient>(options_.url, options_.anonKey.toLatin1(), *options_.clock)) {
    // Both callbacks capture this and ask auth_ at call time, so they see the session of that
    // moment. The bearer may be renewed first; the realtime token is read as it stands.
    http_.setBearerSource([this] { return auth_->bearerForRequest(); });
    realtime_->setTokenProvider([this] { return auth_->accessToken(); });
}

BackendClient::~BackendClient() = default;

// Publishes the client only once it has started; if start() throws, the earlier instance, or none,
// stays in place.
QCoro::Task<> BackendClient::initialize(BackendOptions options) {
    auto client = std::make_unique<BackendClient>(std::move(options));
    co_await client->start();
    processClient() = std::move(client);
}

BackendClient& BackendClient::instance() {
    if (!processClient()) throw std::logic_error("the backend client is not initialised");
    return *processClient();
}

bool BackendClient::hasInstance() {
    return static_cast<bool>(processClient());
}

QCoro::Task<> BackendClient::start() {
    // Every sign-in, refresh and sign-out hands the current token (or the API key) to the socket.
    tokenToRealtime_ = auth_->onAuthStateChange().listen(
        [this](const AuthState&) { realtime_->setAuth(auth_->accessToken()); });
    co_await auth_->initialize();
    // Comes after the stored session is loaded, because the first tick runs at once and would find
    // nothing to renew.
    if (options_.autoRefresh) auth_->startAutoRefresh();
}

TableQuery BackendClient::from(const QString& table) {
    return TableQuery(http_, table, options_.maxUrlLength);
}

StorageBucket BackendClient::storage(const QString& bucket) {
    return StorageBucket(http_, bucket);
}

// Posts the arguments as JSON to the named procedure, percent-encoding the name for the path. A
// refusal becomes a rest error.
QCoro::Task<QJsonValue> BackendClient::rpc(QString name, QJsonObject args,
                                           std::optional<std::chrono::milliseconds> timeout) {
    HttpRequest r;
    r.method = "POST";
    r.url = http_.url(QStringLiteral("/rest/v1/rpc/"), QUrl::toPercentEncoding(name));
    r.setHeader("Content-Type", "application/json");
    r.setHeader("Content-Profile", "public");
    r.body = QJsonDocument(args).toJson(QJsonDocument::Compact);
    const BackendReply reply = co_await http_.send(std::move(r), std::nullopt, timeout);
    if (!reply.ok()) throw restError(reply);
    const auto json = parseJsonBody(reply.body);
    // A successful status with unreadable JSON is still an error, and the raw body goes along with
    // it.
    if (!json)
        throw BackendError(reply.status, QString(),
                           QStringLiteral("La respuesta del servidor no se puede leer"), {}, {}, reply.body);
    co_return *json;
}

// Goes through sendPlain() with no bearer given and returns the bytes undecoded; a refusal becomes
// a storage error.
QCoro::Task<QByteArray> BackendClient::fetchSigned(QUrl url,
                                                   std::optional<std::chrono::milliseconds> timeout) {
    HttpRequest r;
    r.url = std::move(url);
    const BackendReply reply = co_await http_.sendPlain(std::move(r), timeout);
    if (!reply.ok()) throw storageError(reply);
    co_return reply.body;
}
