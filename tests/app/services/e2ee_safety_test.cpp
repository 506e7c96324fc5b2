/*
 * Tests the parts of E2eeService that work on their arguments alone, so it needs no vault, backend
 * or running task: the safety number two users compare, the text behind a verification QR code,
 * and the folding used for searching. The fixed user ids and generated keys feed expected texts
 * written out in full, so any change in how those texts are derived shows up here.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include "app/services/e2ee_service.h"

namespace {

// Two fixed identity keys: a type byte and 32 bytes each.
QString fixtureKey(char first) {
    // fixtureKey(1) gives the byte 5 followed by 1 to 32, and fixtureKey(40) the byte 5 followed
    // by 40 to 71. The 33 bytes make 44 Base64 characters without padding.
    QByteArray key(1, char(0x05));
    for (int i = 0; i < 32; ++i) key.append(char(first + i));
    return QString::fromLatin1(key.toBase64());
}

const QString kAna = QStringLiteral("0f8a7c1e-1111-4a4a-9a9a-000000000001");
const QString kBruno = QStringLiteral("0f8a7c1e-2222-4b4b-9b9b-000000000002");

}  // namespace

TEST(SafetyNumber, IsTheSameOnBothSidesInTwelveBlocksOfFiveAndFixedForAFixturePair) {
    const QString anaKey = fixtureKey(1);
    const QString brunoKey = fixtureKey(40);
    const QString seenByAna = E2eeService::safetyNumberOf(kAna, anaKey, kBruno, brunoKey);
    const QString seenByBruno = E2eeService::safetyNumberOf(kBruno, brunoKey, kAna, anaKey);
    EXPECT_EQ(seenByAna, seenByBruno);
    // Equal results on both sides would survive a change made to both. The fixed text does not,
    // and such a change would make clients with different code show different numbers.
    EXPECT_EQ(seenByAna,
              QStringLiteral("26575 11625 17323 89325 72845 35928 66290 92675 33124 61518 01564 45884"));
    const QStringList blocks = seenByAna.split(QLatin1Char(' '));
    ASSERT_EQ(blocks.size(), 12);
    for (const QString& b : blocks) {
        EXPECT_EQ(b.size(), 5);
        for (QChar c : b) EXPECT_TRUE(c.isDigit()) << b.toStdString();
    }
    // Another key on one side gives another number.
    EXPECT_NE(E2eeService::safetyNumberOf(kAna, fixtureKey(2), kBruno, brunoKey), seenByAna);
}

TEST(SafetyNumber, RefusesAKeyThatIsNotAnIdentityKey) {
    // An empty key, text that is not Base64, and a well-formed key of only three bytes must all
    // throw, since a number shown for them would prove nothing about the other user.
    for (const QString& bad : {QString(), QStringLiteral("no es base64!"), QStringLiteral("AAAA")}) {
        EXPECT_ANY_THROW(E2eeService::safetyNumberOf(kAna, bad, kBruno, fixtureKey(40))) << bad.toStdString();
    }
}

TEST(Fold, LowersAndDropsSpanishAccents) {
    struct Case {
        QString in, out;
    };
    for (const Case& c : {Case{QStringLiteral("Canción"), QStringLiteral("cancion")},
                          Case{QStringLiteral("ÁRBOL Ñandú"), QStringLiteral("arbol nandu")},
                          Case{QStringLiteral("pingüino ÇA ôÖõ"), QStringLiteral("pinguino ca ooo")},
                          Case{QStringLiteral("a_b%*"), QStringLiteral("a_b%*")}}) {
        EXPECT_EQ(E2eeService::fold(c.in), c.out) << c.in.toStdString();
    }
}

// The QR text another client scans: the prefix, the user's id and the 44-character key.
TEST(VerificationCode, IsThePrefixTheIdAndTheKeyOfAFixtureUser) {
    const QString code = E2eeService::verificationCode(kAna, fixtureKey(1));
    EXPECT_EQ(code, QStringLiteral("velkaro-verify:v1:0f8a7c1e-1111-4a4a-9a9a-000000000001:"
                                   "BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"));
    // The prefix itself contains a colon, so the fields are two for the prefix, then the id, then
    // the key at index 3. Base64 has no colon, so the key stays in one field.
    EXPECT_EQ(code.section(QLatin1Char(':'), 3).size(), 44);
}

TEST(FoldedContains, FindsWhatFoldingTheWholeTextFinds) {
    struct Case {
        QString text, query;
        bool found;
    };
    // The queries are already folded, and only the text gets folded during the search. "ffinal"
    // needs a restart at the second f after a partial match, and "al fina" ends in the middle of
    // one.
    for (const Case& c : {Case{QStringLiteral("Mañana en la PLAYA"), QStringLiteral("manana"), true},
                          Case{QStringLiteral("Mañana en la PLAYA"), QStringLiteral("playa"), true},
                          Case{QStringLiteral("CANCIÓN de cuna"), QStringLiteral("cion de c"), true},
                          Case{QStringLiteral("pingüino"), QStringLiteral("guino"), true},
                          Case{QStringLiteral("al final"), QStringLiteral("final"), true},
                          Case{QStringLiteral("al fina"), QStringLiteral("final"), false},
                          Case{QStringLiteral("ffinal"), QStringLiteral("final"), true},
                          Case{QStringLiteral("camión"), QStringLiteral("camiones"), false},
                          Case{QStringLiteral(""), QStringLiteral("a"), false},
                          Case{QStringLiteral("a_b%*"), QStringLiteral("_b%"), true}}) {
        EXPECT_EQ(E2eeService::foldedContains(c.text, c.query), c.found) << c.text.toStdString();
        // Runs the same rows through plain folding and searching, so the two ways cannot drift
        // apart on these cases.
        EXPECT_EQ(E2eeService::fold(c.text).contains(c.query), c.found) << c.text.toStdString();
    }
}
