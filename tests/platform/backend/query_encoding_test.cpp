/*
 * Pins the exact text that values, filters, lists and storage paths take inside a request URL.
 * Query parts use form encoding, where a space becomes "+", while object paths use percent
 * encoding, where it becomes "%20"; the two must not be swapped. Value and list texts are built
 * before URL encoding, so their quotes and commas appear here unescaped.
 */
#include "platform/backend/query_encoding.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

using namespace query_encoding;

// Bytes are escaped after conversion to UTF-8: "ñ" becomes the two bytes %C3%B1 and the emoji
// four. A literal plus must become %2B, since a bare "+" stands for a space.
TEST(QueryEncodingTest, FormEncodingKeepsOnlyUnreservedCharacters) {
    struct Case {
        QString in;
        QByteArray out;
    } cases[] = {
        {QStringLiteral("a+b"), "a%2Bb"},
        {QStringLiteral("x y"), "x+y"},
        {QStringLiteral("fish & chips"), "fish+%26+chips"},
        {QStringLiteral("a,b(c)"), "a%2Cb%28c%29"},
        {QStringLiteral("key=v?#/"), "key%3Dv%3F%23%2F"},
        {QStringLiteral("he said \"hi\"!{}'"), "he+said+%22hi%22%21%7B%7D%27"},
        {QStringLiteral("Az09*-._"), "Az09*-._"},
        {QStringLiteral("~%"), "%7E%25"},
        {QStringLiteral("año 😀"), "a%C3%B1o+%F0%9F%98%80"},
        {QString(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formEncode(c.in), c.out) << c.in.toStdString();
}

// The parameters are a list of pairs, not a map: both filters on body must survive, in the order
// given.
TEST(QueryEncodingTest, QueryOrderIsKeptAndSurvivesTheUrlType) {
    const QByteArray query = buildQuery({{QStringLiteral("select"), QStringLiteral("id,body")},
                                         {QStringLiteral("body"), QStringLiteral("eq.1+1 & (ñ)")},
                                         {QStringLiteral("body"), QStringLiteral("neq.x")}});
    EXPECT_EQ(query, QByteArray("select=id%2Cbody&body=eq.1%2B1+%26+%28%C3%B1%29&body=neq.x"));
    // What the network layer sends is the encoded form: it must not fold %2B into "+" or decode %26.
    const QUrl url = QUrl::fromEncoded("http://h/rest/v1/t?" + query, QUrl::StrictMode);
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.toEncoded(QUrl::FullyEncoded), "http://h/rest/v1/t?" + query);
}

TEST(QueryEncodingTest, ValueTexts) {
    EXPECT_EQ(valueText(QJsonValue::Null), QStringLiteral("null"));
    EXPECT_EQ(valueText(true), QStringLiteral("true"));
    EXPECT_EQ(valueText(false), QStringLiteral("false"));
    EXPECT_EQ(valueText(42), QStringLiteral("42"));
    // Large whole numbers must come out as plain digits, without an exponent or rounding.
    EXPECT_EQ(valueText(qint64(9007199254740000)), QStringLiteral("9007199254740000"));
    EXPECT_EQ(valueText(-1.5), QStringLiteral("-1.5"));
    EXPECT_EQ(valueText(QStringLiteral(" as is, (really) ")), QStringLiteral(" as is, (really) "));
    // Arrays take the database's brace form, and just the element holding a comma is quoted.
    EXPECT_EQ(valueText(QJsonArray{1, QStringLiteral("a,b"), QStringLiteral("c")}),
              QStringLiteral("{1,\"a,b\",c}"));
    EXPECT_EQ(valueText(QJsonObject{{QStringLiteral("k"), 1}}), QStringLiteral("{\"k\":1}"));
}

// Ten values give eight entries: the second "a" and the second 7 go, and the rest keep their
// order. Quotes and backslashes inside a quoted entry get a backslash; the empty string becomes a
// pair of quotes, so it still counts as an entry.
TEST(QueryEncodingTest, InListQuotesDelimitersAndDropsDuplicates) {
    const QString list =
        inList({QStringLiteral("a"), QStringLiteral("b,c"), QStringLiteral("a"), QStringLiteral("(x)"),
                QStringLiteral("say \"q\""), QStringLiteral("back\\slash"), QStringLiteral(" pad"),
                QStringLiteral(""), 7, 7});
    EXPECT_EQ(list,
              QStringLiteral("(a,\"b,c\",\"(x)\",\"say \\\"q\\\"\",\"back\\\\slash\",\" pad\",\"\",7)"));
    EXPECT_EQ(inList({}), QStringLiteral("()"));
}

// Empty segments vanish, so "//user//a b.png/" becomes "user/a%20b.png". Slashes between segments
// stay, while "?" and "#" are escaped because they would otherwise end the path.
TEST(QueryEncodingTest, ObjectPathsAreCleanedAndEncodedPerSegment) {
    struct Case {
        QString in;
        QByteArray out;
    } cases[] = {
        {QStringLiteral("user/photo.jpg"), "user/photo.jpg"},
        {QStringLiteral("//user//a b.png/"), "user/a%20b.png"},
        {QStringLiteral("u/what?#.txt"), "u/what%3F%23.txt"},
        {QStringLiteral("u/niño+1%.txt"), "u/ni%C3%B1o%2B1%25.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(objectPath(c.in), c.out) << c.in.toStdString();
}
