/*
 * Builds the one-line text of a backend failure and keeps its parts as separate fields too; a
 * failure without an HTTP answer comes from network(), with status 0 and kNetworkCode.
 */
#include "platform/backend/backend_error.h"

const QString BackendError::kNetworkCode = QStringLiteral("network");

namespace {

// Empty code, details and hint are left out: status 404 with message "gone" and nothing else gives
// "BackendError(message: gone, status: 404)". arg() runs on the status literal alone, so a "%1"
// inside a message stays as it is.
std::string describe(const char* kind, int status, const QString& code, const QString& message,
                     const QString& details, const QString& hint) {
    QString s = QString::fromLatin1(kind) + QStringLiteral("(message: ") + message;
    if (!code.isEmpty()) s += QStringLiteral(", code: ") + code;
    if (!details.isEmpty()) s += QStringLiteral(", details: ") + details;
    if (!hint.isEmpty()) s += QStringLiteral(", hint: ") + hint;
    s += QStringLiteral(", status: %1)").arg(status);
    return s.toStdString();
}

}  // namespace

BackendError::BackendError(int status, QString code, QString message, QString details, QString hint,
                           QByteArray body)
    : BackendError("BackendError", status, std::move(code), std::move(message), std::move(details),
                   std::move(hint), std::move(body)) {}

// The base class is built before the members, so describe() reads the strings before they are
// moved from.
BackendError::BackendError(const char* kind, int status, QString code, QString message, QString details,
                           QString hint, QByteArray body)
    : std::runtime_error(describe(kind, status, code, message, details, hint)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)),
      hint_(std::move(hint)),
      body_(std::move(body)) {}

BackendError BackendError::network(const QString& transportText) {
    // The marker "TransportError" is what the shared error text recognises as a lost connection.
    return BackendError(0, kNetworkCode, QStringLiteral("TransportError: ") + transportText);
}
