#pragma once

#include <QJsonValue>
#include <QString>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_reply.h"
#include "backend/gateway/pg_error.h"

// The REST surface's error JSON: {code, message, details, hint} with the status the code maps to.
namespace rest_errors {

GatewayReply make(int status, const QString& code, const QString& message,
                  const QJsonValue& details = QJsonValue(), const QJsonValue& hint = QJsonValue());
GatewayReply fromPg(const PgError& e, const QByteArray& role);
int statusOf(const QByteArray& sqlstate, const QByteArray& role);
// A refused token or key, as the REST surface reports it.
GatewayReply fromCallerCheck(const Caller::Check& check);
[[noreturn]] void raise(int status, const QString& code, const QString& message,
                        const QJsonValue& details = QJsonValue(), const QJsonValue& hint = QJsonValue());

}  // namespace rest_errors
