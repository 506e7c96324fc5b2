/*
 * Checks the two PKCE values used in a login: the random verifier and the challenge derived from
 * it.
 */
#include "platform/backend/pkce.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

TEST(PkceTest, VerifierIs112HexDigitsAndFreshEachTime) {
    const QString a = pkce::generateVerifier();
    const QString b = pkce::generateVerifier();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{112}$")).match(a).hasMatch()) << a.toStdString();
    // Two equal verifiers would mean the value is fixed or the random source repeats.
    EXPECT_NE(a, b);
}

TEST(PkceTest, ChallengeIsUnpaddedBase64UrlOfSha256) {
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(pkce::challengeFor(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}
