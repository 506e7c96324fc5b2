#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/async/completer.h"
#include "platform/async/stream.h"
#include "platform/backend/auth_session.h"
#include "platform/backend/auth_state.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_options.h"
#include "platform/backend/session_store.h"

class QTimer;

struct AuthResponse {
    // None when the service wants the address confirmed first.
    std::optional<AuthSession> session;
    QJsonObject user;
};

struct UserAttributes {
    std::optional<QString> email;
    std::optional<QString> password;
    // Merged into the user's metadata.
    std::optional<QJsonObject> data;
};

enum class SignOutScope { local, global, others };

// Sign-in, the session's life and the sign-in state events. Every renewal of the session goes
// through one single-flight refresh, so one refresh token is never sent twice at once.
class AuthClient {
public:
    // A session is renewed when it expires within this margin (three ticks).
    static constexpr qint64 kRefreshMarginSecs = 90;
    static constexpr std::chrono::milliseconds kTick{30000};

    // Takes the clock, the PKCE switch and the retry budget from the options.
    AuthClient(BackendHttp& http, SessionStore& sessions, SessionStore& verifiers,
               const BackendOptions& options);
    ~AuthClient();
    AuthClient(const AuthClient&) = delete;
    AuthClient& operator=(const AuthClient&) = delete;

    // Opens the stores and takes up the stored session as it is (renewal comes later, from the
    // tick); then reports initialSession.
    QCoro::Task<> initialize();
    void startAutoRefresh();
    void stopAutoRefresh();
    // What the timer runs: renews the session when it expires within the margin. A failed renewal
    // is reported as an error on the state stream.
    QCoro::Task<> autoRefreshTick();

    const std::optional<AuthSession>& currentSession() const { return session_; }
    // Empty when nobody is signed in.
    QString userId() const;
    QString accessToken() const;
    // Seconds since the epoch; 0 when nobody is signed in.
    qint64 expiresAt() const;

    // Every change of the sign-in state. A new listener first gets the latest state.
    Stream<AuthState> onAuthStateChange() const;

    QCoro::Task<AuthResponse> signUp(QString email, QString password, QJsonObject data = {},
                                     QString redirectTo = {});
    QCoro::Task<AuthResponse> signInWithPassword(QString email, QString password);
    QCoro::Task<AuthResponse> signInAnonymously(QJsonObject data = {});
    QCoro::Task<> resetPasswordForEmail(QString email, QString redirectTo = {});
    // Redeems the code of a mailed link (PKCE) for a session.
    QCoro::Task<AuthResponse> exchangeCodeForSession(QString authCode);
    QCoro::Task<QJsonObject> updateUser(UserAttributes attributes, QString redirectTo = {});
    // Single flight: callers that arrive while a refresh runs share its outcome.
    QCoro::Task<AuthSession> refreshSession();
    // Always ends the session on this device; a refusal by the server other than "already gone"
    // is passed on afterwards.
    QCoro::Task<> signOut(SignOutScope scope = SignOutScope::local);

    // The bearer for a request on the user's behalf: the access token, renewed first when it
    // expires within the margin; the API key when nobody is signed in.
    QCoro::Task<QString> bearerForRequest();

private:
    struct StateStream;

    qint64 nowMs() const { return clock_.nowMs(); }
    bool expiresSoon(const AuthSession& s) const {
        return s.expiresAt * 1000 - nowMs() < kRefreshMarginSecs * 1000;
    }
    HttpRequest request(const QByteArray& method, const QByteArray& path, const QByteArray& query,
                        const QJsonObject& body, bool withBody = true) const;
    QCoro::Task<QJsonObject> call(HttpRequest request, std::optional<QString> bearer = std::nullopt);
    QCoro::Task<AuthResponse> takeSessionFrom(QJsonObject body, AuthChangeEvent event);
    QCoro::Task<QJsonObject> challengeFields(bool recovery);
    QCoro::Task<AuthSession> runRefresh();
    QCoro::Task<> refreshFlight(Completer<AuthSession> done);
    QCoro::Task<> saveSession(AuthSession session, AuthChangeEvent event);
    QCoro::Task<> dropSession();
    void emitState(AuthChangeEvent event);

    BackendHttp& http_;
    SessionStore& sessions_;
    SessionStore& verifiers_;
    Clock& clock_;
    bool pkce_;
    std::chrono::milliseconds retryBudget_;
    std::optional<AuthSession> session_;
    std::optional<Completer<AuthSession>> refreshing_;
    std::shared_ptr<StateStream> states_;
    std::unique_ptr<QTimer> timer_;
};
