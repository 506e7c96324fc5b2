#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

// A failure reported by the backend or on the way to it. The text form is
// "BackendError(message: <message>, code: <code>, details: …, hint: …, status: <status>)", so the
// backend's own message and code can be read back from it. It never holds a token, a key or the
// request's query string.
class BackendError : public std::runtime_error {
public:
    // Status 0 and this code: no HTTP answer at all (name lookup, refused or cut connection, TLS).
    static const QString kNetworkCode;

    BackendError(int status, QString code, QString message, QString details = {}, QString hint = {},
                 QByteArray body = {});

    static BackendError network(const QString& transportText);

    int status() const { return status_; }
    const QString& code() const { return code_; }
    const QString& message() const { return message_; }
    const QString& details() const { return details_; }
    const QString& hint() const { return hint_; }
    // The raw error body, when the caller needs more than the message (edge functions).
    const QByteArray& body() const { return body_; }
    bool isNetworkFailure() const { return status_ == 0 && code_ == kNetworkCode; }
    QString text() const { return QString::fromUtf8(what()); }

protected:
    BackendError(const char* kind, int status, QString code, QString message, QString details, QString hint,
                 QByteArray body);

private:
    int status_;
    QString code_;
    QString message_;
    QString details_;
    QString hint_;
    QByteArray body_;
};
