/*
 * Signs users in and out over the auth HTTP API, keeps the current session in memory and in a
 * store, and tells listeners about changes to it. Sign-in calls build a request, send it through
 * call(), and hand the reply to takeSessionFrom(), which saves a session if the body holds one.
 * saveSession() and dropSession() change session_ and then emit the matching state. Renewals meet
 * in refreshSession(), where one running flight serves the callers waiting on it. Since session_
 * can change during any co_await, the methods that go on using it afterwards look at it again.
 */
#include "platform/backend/auth_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/backend/auth_error.h"
#include "platform/backend/json_body.h"
#include "platform/backend/pkce.h"
#include "platform/backend/query_encoding.h"

namespace {

// Sent with the requests built here and compared with the version header of a refusal to pick its
// error shape.
const QByteArray kApiVersion = QByteArrayLiteral("2024-01-01");
// Marks a stored verifier as belonging to a password reset, so the later code exchange can report
// passwordRecovery.
const QString kRecoverySuffix = QStringLiteral("/recovery");

// Made locally, without a server reply; the 400 is not a status that came over the wire.
AuthError sessionMissing() {
    return AuthError(400, QStringLiteral("session_missing"),
                     QStringLiteral("No hay ninguna sesión iniciada"));
}

// Picks the server and gateway failures worth another try: 503 and 522 qualify, while 400, 429 and
// 505 do not.
bool retryableStatus(int status) {
    return (status >= 500 && status <= 504) || (status >= 520 && status <= 530);
}

// Returns the first key, in the order given, that holds a non-empty string. Other types and empty
// strings are passed over, and a null string comes back when no key fits.
QString firstText(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const auto v = o.value(QLatin1String(k));
        if (v.isString() && !v.toString().isEmpty()) return v.toString();
    }
    return QString();
}

// The versioned error shape names its code in "code" only when the answer says it speaks that
// version; the older one in "error_code".
AuthError authErrorFrom(const BackendReply& reply) {
    // A body that is no JSON object, such as a proxy's HTML page, counts as an empty object. The
    // code then stays empty and the message becomes, for example, "HTTP 502".
    const auto json = parseJsonBody(reply.body);
    const QJsonObject o = json && json->isObject() ? json->toObject() : QJsonObject();
    const QByteArray version = reply.header("X-Supabase-Api-Version");
    QString code;
    // The comparison is bytewise, which orders year-month-day dates by time: "2024-01-01" and
    // later read "code", while "2023-12-31" or no header reads "error_code".
    if (!version.isEmpty() && version >= kApiVersion) {
        code = o.value(QStringLiteral("code")).toString();
    } else {
        code = o.value(QStringLiteral("error_code")).toString();
    }
    // The OAuth shape puts its code in "error" and its text in "error_description". Both must be
    // there: {"error":"invalid_grant","error_description":"…"} gives the code invalid_grant, while
    // a lone "error" serves only as the message.
    if (code.isEmpty() && o.value(QStringLiteral("error")).isString() &&
        o.contains(QStringLiteral("error_description")))
        code = o.value(QStringLiteral("error")).toString();
    // "error" comes last because it may hold a bare code, which is used as text only when nothing
    // more readable is there.
    QString message = firstText(o, {"msg", "message", "error_description", "error"});
    if (message.isEmpty()) message = QStringLiteral("HTTP %1").arg(reply.status);
    return AuthError(reply.status, code, message);
}

QByteArray scopeName(SignOutScope scope) {
    switch (scope) {
        case SignOutScope::global:
            return "global";
        case SignOutScope::others:
            return "others";
        case SignOutScope::local:
            break;
    }
    return "local";
}

}  // namespace

// The state events, shared with the streams handed out so a listener outliving the client is safe.
struct AuthClient::StateStream {
    StreamController<AuthState> controller;
    // Unset until the first emitState(), so a listener that joins before then gets no replay.
    std::optional<AuthState> latest;
};

// The HTTP layer, the stores and the clock are kept by reference and must outlive the client. The
// system clock is used when the options name none.
AuthClient::AuthClient(BackendHttp& http, SessionStore& sessions, SessionStore& verifiers,
                       const BackendOptions& options)
    : http_(http),
      sessions_(sessions),
      verifiers_(verifiers),
      clock_(options.clock ? *options.clock : Clock::system()),
      pkce_(options.pkce),
      retryBudget_(options.refreshRetryBudget),
      states_(std::make_shared<StateStream>()) {}

// Closes the controller for current listeners. Streams handed out earlier hold only a weak
// pointer, so listening to one after this just calls onDone.
AuthClient::~AuthClient() {
    states_->controller.close();
}

QString AuthClient::userId() const {
    return session_ ? session_->userId() : QString();
}
QString AuthClient::accessToken() const {
    return session_ ? session_->accessToken : QString();
}
qint64 AuthClient::expiresAt() const {
    return session_ ? session_->expiresAt : 0;
}

Stream<AuthState> AuthClient::onAuthStateChange() const {
    std::weak_ptr<StateStream> weak = states_;
    return Stream<AuthState>([weak](Sink<AuthState> sink) -> Subscription {
        auto state = weak.lock();
        if (!state) {
            if (sink.onDone) sink.onDone();
            return {};
        }
        // The replay of the latest state comes from the event loop, unless a newer state
        // reached this listener first.
        auto delivered = std::make_shared<bool>(false);
        // Notes that a live state got through. If a sign-in lands between listen() and the queued
        // replay, the listener receives it once, and the replay finds the flag set and does
        // nothing.
        auto forward = [delivered, onData = sink.onData](const AuthState& s) {
            *delivered = true;
            if (onData) onData(s);
        };
        auto inner = std::make_shared<Subscription>(
            state->controller.stream().listen(forward, sink.onError, sink.onDone));
        if (state->latest) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak, delivered, onData = sink.onData] {
                    // Locked again because the client may have been destroyed while this call
                    // waited in the queue.
                    auto s = weak.lock();
                    if (*delivered || !s || !s->latest) return;
                    *delivered = true;
                    if (onData) onData(*s->latest);
                },
                Qt::QueuedConnection);
        }
        return Subscription([inner] { inner->cancel(); });
    });
}

// Copies session_ into the event, so callers must change session_ first. The latest state is
// stored before it is sent out, so a listener that joins from inside a handler replays the new
// state and not the previous one.
void AuthClient::emitState(AuthChangeEvent event) {
    states_->latest = AuthState{event, session_};
    states_->controller.add(*states_->latest);
}

QCoro::Task<> AuthClient::initialize() {
    co_await sessions_.initialize();
    co_await verifiers_.initialize();
    const auto stored = co_await sessions_.read();
    if (stored) {
        // The current time matters only for a stored text without a usable expires_at. An expired
        // session is still taken up, since its refresh token may bring a new one.
        session_ = AuthSession::parse(*stored, nowMs() / 1000);
        // A stored text that is no session is dropped rather than read again at every start.
        if (!session_) co_await sessions_.remove();
    }
    // Sent even when nothing was stored, so listeners learn that the start is over and nobody is
    // signed in.
    emitState(AuthChangeEvent::initialSession);
}

// Builds the timer on the first call and restarts it on later ones. One tick runs at once, so a
// session loaded close to its expiry does not wait a whole interval for renewal.
void AuthClient::startAutoRefresh() {
    if (!timer_) {
        timer_ = std::make_unique<QTimer>();
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { launchDetached(autoRefreshTick()); });
    }
    timer_->start(kTick);
    launchDetached(autoRefreshTick());
}

// Stops further ticks only; a refresh already running goes on to its end.
void AuthClient::stopAutoRefresh() {
    if (timer_) timer_->stop();
}

QCoro::Task<> AuthClient::autoRefreshTick() {
    // The margin test is strict: with 90 seconds left nothing happens, with 89 the session is
    // renewed. As ticks come every 30 seconds, a failed renewal gets further chances before the
    // expiry.
    if (!session_ || !expiresSoon(*session_)) co_return;
    std::exception_ptr failure;
    try {
        co_await refreshSession();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) states_->controller.addError(failure);
}

// Builds a request below /auth/v1/ without any authorization; the bearer is given when it is sent.
// With withBody false the body stays empty, as signOut() needs.
HttpRequest AuthClient::request(const QByteArray& method, const QByteArray& path, const QByteArray& query,
                                const QJsonObject& body, bool withBody) const {
    HttpRequest r;
    r.method = method;
    r.url = http_.url(QStringLiteral("/auth/v1/"), path, query);
    r.setHeader("X-Supabase-Api-Version", kApiVersion);
    r.setHeader("Content-Type", "application/json;charset=UTF-8");
    if (withBody) r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return r;
}

// Falls back to the API key when no bearer is given, so sign-up and sign-in do not go out under
// the token of whoever is signed in. A refusal becomes an AuthError, and a successful reply that
// is no JSON object becomes an empty one.
QCoro::Task<QJsonObject> AuthClient::call(HttpRequest request, std::optional<QString> bearer) {
    if (!bearer) bearer = http_.apiKey();
    const BackendReply reply = co_await http_.send(std::move(request), bearer);
    if (!reply.ok()) throw authErrorFrom(reply);
    const auto json = parseJsonBody(reply.body);
    co_return json && json->isObject() ? json->toObject() : QJsonObject();
}

// Accepts two reply shapes: a session with the user under "user", or the bare user object, known
// by its "id". Without a session nothing is saved and no event goes out. With one, the session is
// stored and announced before the caller resumes.
QCoro::Task<AuthResponse> AuthClient::takeSessionFrom(QJsonObject body, AuthChangeEvent event) {
    AuthResponse response;
    response.session = AuthSession::fromJson(body, nowMs() / 1000);
    if (body.value(QStringLiteral("user")).isObject()) {
        response.user = body.value(QStringLiteral("user")).toObject();
    } else if (body.value(QStringLiteral("id")).isString()) {
        response.user = body;
    }
    if (response.session) co_await saveSession(*response.session, event);
    co_return response;
}

QCoro::Task<QJsonObject> AuthClient::challengeFields(bool recovery) {
    // The nulls stay in place when PKCE is off, so the request carries both fields either way.
    QJsonObject fields{{QStringLiteral("code_challenge"), QJsonValue::Null},
                       {QStringLiteral("code_challenge_method"), QJsonValue::Null}};
    if (!pkce_) co_return fields;
    const QString verifier = pkce::generateVerifier();
    // Stored before the request: the link may come back after this run has ended.
    // Named: GCC 12 destroys the temporary of a conditional inside co_await twice.
    QString stored = verifier;
    // Only the stored copy gets the suffix. For a verifier "abc" the store keeps "abc/recovery"
    // while the challenge is computed from "abc", which is also what the exchange sends later.
    if (recovery) stored += kRecoverySuffix;
    co_await verifiers_.persist(std::move(stored));
    fields[QStringLiteral("code_challenge")] = pkce::challengeFor(verifier);
    fields[QStringLiteral("code_challenge_method")] = QStringLiteral("s256");
    co_return fields;
}

namespace {

QByteArray redirectQuery(const QString& redirectTo) {
    if (redirectTo.isEmpty()) return {};
    return query_encoding::buildQuery({{QStringLiteral("redirect_to"), redirectTo}});
}

const QJsonObject kMetaSecurity{};

}  // namespace

// Starts from the challenge fields, so the verifier is already stored when the request leaves. A
// reply without a session is a normal outcome here, unlike in signInWithPassword().
QCoro::Task<AuthResponse> AuthClient::signUp(QString email, QString password, QJsonObject data,
                                             QString redirectTo) {
    QJsonObject body = co_await challengeFields(false);
    body[QStringLiteral("email")] = email;
    body[QStringLiteral("password")] = password;
    body[QStringLiteral("data")] = data;
    body[QStringLiteral("gotrue_meta_security")] = kMetaSecurity;
    HttpRequest r = request("POST", "signup", redirectQuery(redirectTo), body);
    const QJsonObject reply = co_await call(std::move(r));
    co_return co_await takeSessionFrom(reply, AuthChangeEvent::signedIn);
}

QCoro::Task<AuthResponse> AuthClient::signInWithPassword(QString email, QString password) {
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("gotrue_meta_security"), kMetaSecurity}};
    HttpRequest r = request("POST", "token", "grant_type=password", body);
    const QJsonObject reply = co_await call(std::move(r));
    AuthResponse response = co_await takeSessionFrom(reply, AuthChangeEvent::signedIn);
    // A password sign-in has to end with a session, so a successful reply lacking a token or
    // lifetime is turned into an error. The 500 is set here, not by the server.
    if (!response.session)
        throw AuthError(500, QString(),
                        QStringLiteral("El servidor devolvió una sesión no válida al iniciar sesión"));
    co_return response;
}

// Uses the same signup endpoint without an email, password or challenge, and reports signedIn like
// the other sign-ins.
QCoro::Task<AuthResponse> AuthClient::signInAnonymously(QJsonObject data) {
    const QJsonObject body{{QStringLiteral("data"), data},
                           {QStringLiteral("gotrue_meta_security"), kMetaSecurity}};
    HttpRequest r = request("POST", "signup", {}, body);
    const QJsonObject reply = co_await call(std::move(r));
    co_return co_await takeSessionFrom(reply, AuthChangeEvent::signedIn);
}

// Stores the verifier with the recovery mark, then asks for the mail. The reply's content is
// ignored; only a refusal matters, and call() throws it.
QCoro::Task<> AuthClient::resetPasswordForEmail(QString email, QString redirectTo) {
    QJsonObject body = co_await challengeFields(true);
    body[QStringLiteral("email")] = email;
    body[QStringLiteral("gotrue_meta_security")] = kMetaSecurity;
    HttpRequest r = request("POST", "recover", redirectQuery(redirectTo), body);
    co_await call(std::move(r));
}

QCoro::Task<AuthResponse> AuthClient::exchangeCodeForSession(QString authCode) {
    const auto stored = co_await verifiers_.read();
    // The verifier is the one challengeFields() stored, perhaps in an earlier run. Without it the
    // code cannot be redeemed, so no request is sent.
    if (!stored || stored->isEmpty())
        throw AuthError(400, QStringLiteral("pkce_verifier_missing"),
                        QStringLiteral("No se encontró el código de verificación del enlace; pide otro"));
    QString verifier = *stored;
    // "abc/recovery" is sent as "abc" and leads to passwordRecovery; a plain "abc" is sent
    // unchanged and leads to signedIn.
    const bool recovery = verifier.endsWith(kRecoverySuffix);
    if (recovery) verifier.chop(kRecoverySuffix.size());
    const QJsonObject body{{QStringLiteral("auth_code"), authCode},
                           {QStringLiteral("code_verifier"), verifier}};
    HttpRequest r = request("POST", "token", "grant_type=pkce", body);
    const QJsonObject reply = co_await call(std::move(r));
    // Removed only after the server accepted the code; a refused or failed exchange throws above
    // and leaves the verifier for another attempt.
    co_await verifiers_.remove();
    const AuthChangeEvent event = recovery ? AuthChangeEvent::passwordRecovery : AuthChangeEvent::signedIn;
    co_return co_await takeSessionFrom(reply, event);
}

QCoro::Task<QJsonObject> AuthClient::updateUser(UserAttributes attributes, QString redirectTo) {
    if (!session_) throw sessionMissing();
    QJsonObject body{{QStringLiteral("code_challenge"), QJsonValue::Null},
                     {QStringLiteral("code_challenge_method"), QJsonValue::Null}};
    // Only an email change creates and stores a new verifier. This must come before the other
    // fields are set, because it replaces the whole body.
    if (attributes.email) {
        body = co_await challengeFields(false);
        body[QStringLiteral("email")] = *attributes.email;
    }
    if (attributes.password) body[QStringLiteral("password")] = *attributes.password;
    if (attributes.data) body[QStringLiteral("data")] = *attributes.data;
    const QString bearer = co_await bearerForRequest();
    HttpRequest r = request("PUT", "user", redirectQuery(redirectTo), body);
    const QJsonObject user = co_await call(std::move(r), bearer);
    // Looked at again because a sign-out may have happened during the request. Copying the session
    // as it is now keeps tokens renewed meanwhile; only the user is replaced.
    if (session_) {
        AuthSession updated = *session_;
        updated.user = user;
        co_await saveSession(updated, AuthChangeEvent::userUpdated);
    }
    co_return user;
}

QCoro::Task<AuthSession> AuthClient::refreshSession() {
    // Waits on its own copy of the completer, because refreshing_ may already be cleared by the
    // time the launch returns.
    Completer<AuthSession> flight;
    if (refreshing_) {
        flight = *refreshing_;
    } else {
        // The flight may settle before launchDetached returns (nothing to refresh).
        refreshing_ = flight;
        launchDetached(refreshFlight(flight));
    }
    AuthSession session = co_await flight.future();
    co_return session;
}

// Runs one refresh and keeps its result or exception until the flight is cleared, then settles the
// callers with it. Catching everything matters: an exception that escaped would leave them
// waiting.
QCoro::Task<> AuthClient::refreshFlight(Completer<AuthSession> done) {
    std::optional<AuthSession> result;
    std::exception_ptr failure;
    try {
        result = co_await runRefresh();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the callers resume, so a call after this outcome starts a new refresh.
    refreshing_.reset();
    if (result) {
        done.complete(*result);
    } else {
        done.completeError(failure);
    }
}

// Sends the refresh token until there is an answer to act on or the retry budget runs out. Run it
// only through refreshSession(), which keeps two runs from sending the same token.
QCoro::Task<AuthSession> AuthClient::runRefresh() {
    if (!session_) throw sessionMissing();
    // Copied because session_ may be replaced or cleared while the request or a delay is pending;
    // later checks compare against it.
    const QString used = session_->refreshToken;
    QElapsedTimer watch;
    watch.start();
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        bool retryable = false;
        std::optional<BackendReply> reply;
        try {
            HttpRequest r = request("POST", "token", "grant_type=refresh_token",
                                    QJsonObject{{QStringLiteral("refresh_token"), used}});
            // The API key is used directly: bearerForRequest() could call refreshSession(), which
            // would join this very flight and wait for itself.
            reply = co_await http_.send(std::move(r), http_.apiKey());
        } catch (const BackendError& e) {
            failure = std::current_exception();
            retryable = e.isNetworkFailure();
        } catch (const UserError&) {
            failure = std::current_exception();  // no answer in time
            retryable = true;
        }
        if (reply && reply->ok()) {
            const auto json = parseJsonBody(reply->body);
            auto fresh = AuthSession::fromJson(json && json->isObject() ? json->toObject() : QJsonObject(),
                                               nowMs() / 1000);
            // Thrown outside the try block above, so a malformed success ends the refresh instead
            // of being retried.
            if (!fresh)
                throw AuthError(reply->status, QString(),
                                QStringLiteral("El servidor devolvió una sesión no válida al renovarla"));
            // Signed out or in as someone else meanwhile: this outcome belongs to nobody.
            if (!session_ || session_->refreshToken != used) throw sessionMissing();
            co_await saveSession(*fresh, AuthChangeEvent::tokenRefreshed);
            co_return *fresh;
        }
        if (reply) {
            failure = std::make_exception_ptr(authErrorFrom(*reply));
            retryable = retryableStatus(reply->status);
        }
        if (retryable) {
            // The wait doubles from 200 ms and stops growing at the eleventh attempt, at 204800
            // ms. With a budget of 1000 ms and instant failures, the waits are 200 and 400; the
            // next, 800, would end at 1400, so the error is thrown instead.
            const std::chrono::milliseconds wait{200LL << std::min(attempt, 10)};
            if (watch.elapsed() + wait.count() < retryBudget_.count()) {
                co_await async::delay(wait);
                // Reached only for failures not worth retrying, so a lost network or a 503 does
                // not sign the user out. A refusal while the access token is still valid also
                // leaves the session in place.
                continue;
            }
        } else if (session_ && session_->refreshToken == used && session_->expiresAt * 1000 <= nowMs()) {
            // The refresh token is spent or unknown and the access token is over: signed out.
            co_await dropSession();
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<QString> AuthClient::bearerForRequest() {
    if (!session_) co_return http_.apiKey();
    if (expiresSoon(*session_)) {
        try {
            const AuthSession fresh = co_await refreshSession();
            co_return fresh.accessToken;
        } catch (...) {
            // The request goes out with the token it has; its own answer tells what went wrong.
        }
    }
    // The session is checked again because a failed refresh may have dropped it; the API key is
    // then used.
    co_return session_ ? session_->accessToken : http_.apiKey();
}

// Tells the server first and holds back any failure until the local session is dropped, so being
// offline does not keep the user signed in here. The token goes out as it is, without a renewal.
QCoro::Task<> AuthClient::signOut(SignOutScope scope) {
    std::exception_ptr failure;
    if (session_) {
        const QString token = session_->accessToken;
        HttpRequest r = request("POST", "logout", "scope=" + scopeName(scope), {}, false);
        try {
            const BackendReply reply = co_await http_.send(std::move(r), token);
            if (!reply.ok()) {
                const AuthError e = authErrorFrom(reply);
                // Already gone on the server: nothing more to end there.
                if (reply.status != 401 && reply.status != 403 && reply.status != 404 &&
                    e.code() != QStringLiteral("session_not_found"))
                    failure = std::make_exception_ptr(e);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // With scope others, this device's session stays and no state is emitted.
    if (scope != SignOutScope::others) co_await dropSession();
    if (failure) std::rethrow_exception(failure);
}

// Writes to the store before touching memory: if that throws, session_ stays as it was and no
// event goes out. session_ must be set before emitState(), which copies it.
QCoro::Task<> AuthClient::saveSession(AuthSession session, AuthChangeEvent event) {
    co_await sessions_.persist(session.serialize());
    session_ = std::move(session);
    emitState(event);
}

// Works in the opposite order to saveSession(): memory is cleared first and signedOut is emitted
// even when the stores fail. The store's error reaches the caller only after that.
QCoro::Task<> AuthClient::dropSession() {
    session_.reset();
    std::exception_ptr failure;
    try {
        co_await sessions_.remove();
        co_await verifiers_.remove();
    } catch (...) {
        failure = std::current_exception();
    }
    emitState(AuthChangeEvent::signedOut);
    if (failure) std::rethrow_exception(failure);
}
