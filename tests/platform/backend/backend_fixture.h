#pragma once

// Clients of the running local backend named by VELKARO_BACKEND_ENV (written by scripts/backend-start),
// each over a real HTTP client that remembers what it sent.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>
#include <memory>
#include <optional>

#include "platform/async/completer.h"
#include "platform/async/errors.h"
#include "platform/backend/auth_error.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "tests/support/test_support.h"

namespace backend_fixture {

struct Env {
    QString url, anonKey, serviceKey, databaseUrl, jwtSecret;
    bool ok = false;
};

inline const Env& env() {
    static const Env e = [] {
        Env out;
        QFile f(qEnvironmentVariable("VELKARO_BACKEND_ENV"));
        if (!f.open(QIODevice::ReadOnly)) return out;
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        out.url = o.value(QStringLiteral("SUPABASE_URL")).toString();
        out.anonKey = o.value(QStringLiteral("SUPABASE_ANON_KEY")).toString();
        out.serviceKey = o.value(QStringLiteral("SUPABASE_SERVICE_ROLE_KEY")).toString();
        out.databaseUrl = o.value(QStringLiteral("DATABASE_URL")).toString();
        out.jwtSecret = o.value(QStringLiteral("JWT_SECRET")).toString();
        out.ok = !out.url.isEmpty() && !out.anonKey.isEmpty();
        return out;
    }();
    return e;
}

#define REQUIRE_BACKEND()                  \
    ASSERT_TRUE(backend_fixture::env().ok) \
        << "VELKARO_BACKEND_ENV must name the env.json of a running backend"

// The platform's client, remembering "METHOD /path?query" of every request.
class RecordingHttpClient : public HttpClient {
public:
    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        sent << QString::fromLatin1(request.method) + QLatin1Char(' ') +
                    QString::fromUtf8(request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
        if (hold) {
            const Completer<> gate = *hold;
            ++held;
            co_await gate.future();
        }
        co_return co_await inner.send(std::move(request));
    }
    qsizetype count(const QString& prefix) const {
        qsizetype n = 0;
        for (const auto& s : sent) n += s.startsWith(prefix) ? 1 : 0;
        return n;
    }

    QtHttpClient inner;
    QStringList sent;
    // While set, requests wait for it before they go out: a network that does not answer yet.
    std::optional<Completer<>> hold;
    int held = 0;
};

inline const QString kRefreshCall = QStringLiteral("POST /auth/v1/token?grant_type=refresh_token");

// The system's clock and timers, with the time moved by an offset the test sets.
class ShiftedClock : public Clock {
public:
    qint64 offsetMs = 0;
    QDateTime now() const override { return Clock::system().now().addMSecs(offsetMs); }
    Subscription after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        return Clock::system().after(delay, std::move(fn));
    }
};

// One user's client, on a clock the test may move.
struct Client {
    std::shared_ptr<ShiftedClock> clock = std::make_shared<ShiftedClock>();  // outlives the client
    std::unique_ptr<BackendClient> backend;
    RecordingHttpClient* http = nullptr;
    MemorySessionStore* sessions = nullptr;
    MemorySessionStore* verifiers = nullptr;
    QString email;
    QString password = QStringLiteral("Contraseña-1234");

    AuthClient& auth() { return backend->auth(); }
    TableQuery from(const QString& table) { return backend->from(table); }
    QString id() { return backend->auth().userId(); }
    qint64 nowSecs() const { return clock->nowMs() / 1000; }
    // Moves the client's clock so that the session expires `secs` from now.
    void expireIn(qint64 secs) {
        clock->offsetMs = (backend->auth().expiresAt() - secs) * 1000 - Clock::system().nowMs();
    }
};

inline QString freshEmail() {
    return QStringLiteral("c%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
}

inline QString freshUsername() {
    return QStringLiteral("u_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// A started client; a stored session text, when given, is what it finds at start.
inline Client makeClient(const QString& storedSession = {}, int maxUrlLength = 7000, const QUrl& url = {}) {
    Client c;
    BackendOptions o;
    o.url = url.isEmpty() ? QUrl(env().url) : url;
    o.anonKey = env().anonKey;
    auto http = std::make_unique<RecordingHttpClient>();
    c.http = http.get();
    o.http = std::move(http);
    auto sessions = std::make_unique<MemorySessionStore>();
    if (!storedSession.isEmpty()) testing_support::run(sessions->persist(storedSession));
    c.sessions = sessions.get();
    o.sessionStore = std::move(sessions);
    auto verifiers = std::make_unique<MemorySessionStore>();
    c.verifiers = verifiers.get();
    o.verifierStore = std::move(verifiers);
    o.autoRefresh = false;
    o.maxUrlLength = maxUrlLength;
    o.clock = c.clock.get();
    c.backend = std::make_unique<BackendClient>(std::move(o));
    testing_support::run(c.backend->start());
    return c;
}

// A new account, signed in, with a display name and a user name.
inline Client signedUpClient(const QString& displayName = QStringLiteral("Prueba")) {
    Client c = makeClient();
    c.email = freshEmail();
    const QJsonObject data{{QStringLiteral("display_name"), displayName},
                           {QStringLiteral("username"), freshUsername()}};
    const AuthResponse r = testing_support::run(c.auth().signUp(c.email, c.password, data));
    EXPECT_TRUE(r.session.has_value()) << "sign-up gave no session";
    return c;
}

// The failure of a task, or none.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task) {
    try {
        testing_support::run(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

template <typename E, typename T>
std::optional<E> errorOf(QCoro::Task<T>&& task) {
    const auto failure = failureOf(std::move(task));
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E& e) {
        return e;
    } catch (...) {
        ADD_FAILURE() << "unexpected failure: " << errorMessage(std::current_exception()).toStdString();
    }
    return std::nullopt;
}

// Runs SQL as the backend's login role; psql's output, tuples only and unaligned.
inline QString sql(const QString& statement) {
    QProcess p;
    p.start(QStringLiteral("/usr/lib/postgresql/15/bin/psql"),
            {env().databaseUrl, QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-t"),
             QStringLiteral("-A"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
             QStringLiteral("-c"), statement});
    p.waitForFinished(30000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace backend_fixture
