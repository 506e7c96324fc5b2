/*
 * Makes the random verifier and derives from it the challenge that can be shown without giving the
 * verifier away.
 */
#include "platform/backend/pkce.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace pkce {

QString generateVerifier() {
    QString out;
    out.reserve(112);
    auto* random = QRandomGenerator::system();
    // Padding to two digits keeps the length fixed: byte 10 becomes "0a", not "a".
    for (int i = 0; i < 56; ++i)
        out += QStringLiteral("%1").arg(random->generate() & 0xFF, 2, 16, QLatin1Char('0'));
    return out;
}

QString challengeFor(const QString& verifier) {
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(
        digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace pkce
