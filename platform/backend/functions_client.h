#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <optional>

#include "platform/backend/backend_http.h"

struct FunctionOptions {
    QByteArray method = "POST";
    std::optional<std::chrono::milliseconds> timeout;
    // Extra headers; they take precedence, Authorization included.
    QList<QPair<QByteArray, QByteArray>> headers;
};

// Edge functions: a name and a JSON body. A non-2xx answer fails with a BackendError carrying
// the HTTP status and the error body.
class FunctionsClient {
public:
    explicit FunctionsClient(BackendHttp& http);

    // The decoded answer: JSON for a JSON media type, else the text as a string.
    QCoro::Task<QJsonValue> invoke(QString name, QJsonValue body = QJsonValue(QJsonValue::Undefined),
                                   FunctionOptions options = {}) const;

private:
    static QCoro::Task<QJsonValue> run(BackendHttp* http, QString name, QJsonValue body,
                                       FunctionOptions options);

    BackendHttp* http_;
};
