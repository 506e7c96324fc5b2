#pragma once

#include <QString>

// Proof key for code exchange: the verifier stays here, its challenge travels with the request
// that mails a link, and the verifier later redeems the link's code.
namespace pkce {

// 112 lower-case hex digits from the system's secure random source.
QString generateVerifier();
// base64url(SHA-256(verifier)) without padding; the method is "s256".
QString challengeFor(const QString& verifier);

}  // namespace pkce
