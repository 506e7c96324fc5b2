#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/backend/auth_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_options.h"
#include "platform/backend/functions_client.h"
#include "platform/backend/realtime_client.h"
#include "platform/backend/storage_bucket.h"
#include "platform/backend/table_query.h"

// The hosted backend: auth, tables, procedures, storage and edge functions over one HTTP client.
// Requests on the user's behalf carry the session's access token, renewed first when it is about
// to expire; nobody signed in means the publishable key.
class BackendClient {
public:
    explicit BackendClient(BackendOptions options);
    ~BackendClient();
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    // Creates the process-wide client and starts it; the stored session is taken up before this completes.
    static QCoro::Task<> initialize(BackendOptions options);
    static BackendClient& instance();
    static bool hasInstance();

    // Takes up the stored session and starts the automatic refresh.
    QCoro::Task<> start();

    AuthClient& auth() { return *auth_; }
    TableQuery from(const QString& table);
    // A procedure with its named arguments; the result is rows, one value, or null.
    QCoro::Task<QJsonValue> rpc(QString name, QJsonObject args = {},
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    StorageBucket storage(const QString& bucket);
    FunctionsClient& functions() { return functions_; }
    // The one realtime socket; it follows the session's access token.
    RealtimeClient& realtime() { return *realtime_; }
    // A plain GET of a signed address, without credentials.
    QCoro::Task<QByteArray> fetchSigned(QUrl url,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    const QUrl& url() const { return http_.base(); }
    const QString& apiKey() const { return http_.apiKey(); }

private:
    BackendOptions options_;
    BackendHttp http_;
    std::unique_ptr<AuthClient> auth_;
    FunctionsClient functions_;
    std::unique_ptr<RealtimeClient> realtime_;
    Subscription tokenToRealtime_;
};
