#pragma once

// The process-wide backend client and chat service over the running local backend, and a test
// base that signs the service's user out after every test.

#include "app/services/chat_service.h"
#include "app/services/local_vault.h"
#include "tests/platform/backend/backend_fixture.h"

namespace chat_fixture {

using testing_support::run;

// The real clock moved by an offset, so a test can bring a session's expiry near.
class OffsetClock : public Clock {
public:
    explicit OffsetClock(std::shared_ptr<qint64> offsetMs) : offsetMs_(std::move(offsetMs)) {}
    QDateTime now() const override { return Clock::system().now().addMSecs(*offsetMs_); }
    Subscription after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        return Clock::system().after(delay, std::move(fn));
    }

private:
    std::shared_ptr<qint64> offsetMs_;
};

struct Process {
    backend_fixture::RecordingHttpClient* http = nullptr;
    std::shared_ptr<qint64> clockOffsetMs = std::make_shared<qint64>(0);
    std::unique_ptr<OffsetClock> clock;
};

inline Process& process() {
    static Process p = [] {
        Process out;
        BackendOptions o;
        o.url = QUrl(backend_fixture::env().url);
        o.anonKey = backend_fixture::env().anonKey;
        auto http = std::make_unique<backend_fixture::RecordingHttpClient>();
        out.http = http.get();
        o.http = std::move(http);
        o.autoRefresh = false;
        out.clock = std::make_unique<OffsetClock>(out.clockOffsetMs);
        o.clock = out.clock.get();
        ChatService::instance().clock = out.clock.get();
        run(BackendClient::initialize(std::move(o)));
        run(LocalVault::instance().open());
        return out;
    }();
    return p;
}

inline AuthClient& auth() {
    return BackendClient::instance().auth();
}

struct User {
    QString id;
    QString email;
    QString password = QStringLiteral("Contraseña-1234");
};

// A new account, signed in on the process client.
inline User signUp(const QString& displayName = QStringLiteral("Yo")) {
    process();
    User u;
    u.email = backend_fixture::freshEmail();
    const QJsonObject data{{QStringLiteral("display_name"), displayName},
                           {QStringLiteral("username"), backend_fixture::freshUsername()}};
    const AuthResponse r = run(auth().signUp(u.email, u.password, data));
    EXPECT_TRUE(r.session.has_value());
    u.id = auth().userId();
    return u;
}

inline void signIn(const User& u) {
    run(auth().signInWithPassword(u.email, u.password));
}

// Moves the process clock so that the session expires `secs` from now.
inline void expireIn(qint64 secs) {
    *process().clockOffsetMs = (auth().expiresAt() - secs) * 1000 - Clock::system().nowMs();
}

// SQL as the backend's service role, which reads every table.
inline QString serviceSql(const QString& statement) {
    return backend_fixture::sql(QStringLiteral("set role service_role; ") + statement);
}

inline qsizetype sentCount(const QString& prefix) {
    return process().http->count(prefix);
}

class ChatServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_BACKEND();
        process();
        *process().clockOffsetMs = 0;
    }
    void TearDown() override {
        *process().clockOffsetMs = 0;
        if (!auth().userId().isEmpty()) backend_fixture::failureOf(service().signOut());
    }
    static ChatService& service() { return ChatService::instance(); }
};

}  // namespace chat_fixture
