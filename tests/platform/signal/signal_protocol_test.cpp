/*
 * Checks the forms of the generated keys and ids, and that safety numbers depend on both parties'
 * keys but not on who computes them.
 */
#include "platform/signal/signal_protocol.h"

#include <gtest/gtest.h>

using signal_protocol::SignalProtocol;

namespace {

TEST(SignalProtocolTest, SafetyNumbersMatchOnBothSidesAndFollowTheKeys) {
    const QByteArray ana = SignalProtocol::generateIdentity().publicKey;
    const QByteArray luis = SignalProtocol::generateIdentity().publicKey;
    const QByteArray other = SignalProtocol::generateIdentity().publicKey;
    const QString mine = SignalProtocol::fingerprint("ana", ana, "luis", luis);
    EXPECT_EQ(mine.size(), 60);
    EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), [](QChar c) { return c.isDigit(); }));
    EXPECT_EQ(SignalProtocol::fingerprint("luis", luis, "ana", ana), mine)
        << "both sides read the same number";
    EXPECT_NE(SignalProtocol::fingerprint("ana", ana, "luis", other), mine);
    // The length of 33 is right, but the first byte is 'x' and not the key type 5, so a size check
    // alone would let it through.
    EXPECT_THROW(SignalProtocol::fingerprint("ana", ana, "luis", QByteArray(33, 'x')),
                 signal_protocol::SignalError);
}

TEST(SignalProtocolTest, KeysAndRegistrationIdsHaveTheirForms) {
    // Ids are random, so the bounds are checked on a sample.
    for (int i = 0; i < 50; ++i) {
        const auto id = SignalProtocol::generateRegistrationId();
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, 16380u);
    }
    const auto identity = SignalProtocol::generateIdentity();
    EXPECT_EQ(identity.publicKey.size(), 33);
    // A public key is one type byte, 5, followed by 32 key bytes.
    EXPECT_EQ(identity.publicKey.at(0), char(5));
    EXPECT_EQ(SignalProtocol::publicKeyOf(identity.keyPair), identity.publicKey);
    EXPECT_TRUE(SignalProtocol::isPublicKey(identity.publicKey));
    // Keeps the valid type byte but loses the last key byte.
    EXPECT_FALSE(SignalProtocol::isPublicKey(identity.publicKey.left(32)));
    QByteArray wrongType = identity.publicKey;
    wrongType[0] = 4;
    EXPECT_FALSE(SignalProtocol::isPublicKey(wrongType));

    const auto batch = SignalProtocol::generatePreKeys(7, 100);
    ASSERT_EQ(batch.size(), 100);
    EXPECT_EQ(batch.front().id, 7u);
    // Ids run on from the start without gaps: 7 + 100 - 1 = 106.
    EXPECT_EQ(batch.back().id, 106u);
    EXPECT_EQ(batch.front().publicKey.size(), 33);
}

}  // namespace
