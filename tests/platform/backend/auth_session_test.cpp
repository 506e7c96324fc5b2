/*
 * Feeds AuthSession hand-made sign-in answers with a fixed `now`, so no check depends on the real
 * clock. The tests start from one complete body and change a key at a time to find which fields a
 * session cannot do without, then follow an accepted session through serialize() and parse().
 */
#include "platform/backend/auth_session.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

QJsonObject sessionJson() {
    return QJsonObject{{QStringLiteral("access_token"), QStringLiteral("a.b.c")},
                       {QStringLiteral("token_type"), QStringLiteral("bearer")},
                       {QStringLiteral("expires_in"), 3600},
                       {QStringLiteral("expires_at"), 1735689600},
                       {QStringLiteral("refresh_token"), QStringLiteral("r1")},
                       {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QStringLiteral("u-1")}}}};
}

}  // namespace

TEST(AuthSessionTest, WhatCountsAsASession) {
    const qint64 now = 1700000000;
    struct Case {
        const char* name;
        QString dropKey;
        QJsonValue replacement;
        bool isSession;
    } cases[] = {
        {"complete", {}, {}, true},
        {"no access token", QStringLiteral("access_token"), QJsonValue::Undefined, false},
        {"empty refresh token", QStringLiteral("refresh_token"), QString(), false},
        {"zero lifetime", QStringLiteral("expires_in"), 0, false},
        {"lifetime as text", QStringLiteral("expires_in"), QStringLiteral("3600"), false},
        {"no user", QStringLiteral("user"), QJsonValue::Undefined, true},
    };
    for (const auto& c : cases) {
        QJsonObject body = sessionJson();
        // The complete case has an empty key and leaves the body whole. Otherwise Undefined means
        // the key is taken out, and any other value replaces it, so a missing field and a bad one
        // are told apart.
        if (!c.dropKey.isEmpty()) {
            if (c.replacement.isUndefined()) {
                body.remove(c.dropKey);
            } else {
                body[c.dropKey] = c.replacement;
            }
        }
        EXPECT_EQ(AuthSession::fromJson(body, now).has_value(), c.isSession) << c.name;
    }
}

TEST(AuthSessionTest, MissingExpiryIsNowPlusLifetime) {
    QJsonObject body = sessionJson();
    // Without the absolute time, 1700000000 + 3600 gives 1700003600.
    body.remove(QStringLiteral("expires_at"));
    const auto s = AuthSession::fromJson(body, 1700000000);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->expiresAt, 1700003600);
    EXPECT_EQ(s->userId(), QStringLiteral("u-1"));
}

TEST(AuthSessionTest, StoredTextRoundTrips) {
    const auto s = AuthSession::fromJson(sessionJson(), 0);
    ASSERT_TRUE(s);
    // `now` differs from the first call, yet the stored expiry has to come back unchanged.
    const auto back = AuthSession::parse(s->serialize(), 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accessToken, s->accessToken);
    EXPECT_EQ(back->refreshToken, s->refreshToken);
    EXPECT_EQ(back->expiresAt, 1735689600);
    EXPECT_EQ(back->expiresIn, 3600);
    EXPECT_EQ(back->user, s->user);
    EXPECT_FALSE(AuthSession::parse(QStringLiteral("not json"), 0));
    // Valid JSON, but an array where an object is needed.
    EXPECT_FALSE(AuthSession::parse(QStringLiteral("[1]"), 0));
}
