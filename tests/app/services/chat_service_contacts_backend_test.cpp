/*
 * Exercises the contacts, verified keys and blocks of the signed-in user against a live backend.
 * Other people are separate Clients; rows the service does not write itself, such as their
 * published keys, are planted by SQL or by their own client. isContact, nameOf and trustOf answer
 * at once from what the service has cached, so a test first runs a call that fills the caches,
 * such as loadContacts() for contacts or identityOf() for keys. Results are compared with those
 * caches and with the tables.
 */
#include "app/services/chat_service.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::Client;
using backend_fixture::errorOf;

namespace {

const QString kContactsRead = QStringLiteral("GET /rest/v1/contacts");

// On conflict just identity_key is replaced. The service is not told: once it has cached an answer
// for this user, identityOf(id, true) is needed to see the new key.
void publishKey(const QString& userId, const QString& key) {
    serviceSql(QStringLiteral(
                   "insert into signal_identities (user_id, registration_id, identity_key, signed_prekey_id, "
                   "signed_prekey, signed_prekey_sig) values ('%1', 1, '%2', 1, 'spk', 'sig') "
                   "on conflict (user_id) do update set identity_key = excluded.identity_key")
                   .arg(userId, key));
}

// A missing row and a row without a nickname both read as an empty string, so the test pairs this
// with isContact() to tell them apart.
QString nicknameInDb(const QString& owner, const QString& contact) {
    return serviceSql(
        QStringLiteral("select nickname from contacts where owner_id = '%1' and contact_id = '%2'")
            .arg(owner, contact));
}

// Whether the client may post a text message into the chat.
bool canPost(BackendClient& client, const QString& chatId) {
    // This really posts: each true leaves another "hola" in the chat. False stands for any
    // BackendError, so the test also asks before the block, to show that the block is the cause.
    return !errorOf<BackendError>(
        client.from(QStringLiteral("messages"))
            .insert(QJsonObject{{QStringLiteral("chat_id"), chatId},
                                {QStringLiteral("sender_id"), client.auth().userId()},
                                {QStringLiteral("body"), QStringLiteral("hola")}})
            .execute());
}

}  // namespace

TEST_F(ChatServiceTest, AddContactKeepsAnExistingRowAndRenamesOnlyWithANickname) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    // Blanks count as no nickname, yet the contact is still added.
    run(service().addContact(ana.id(), QStringLiteral("   ")));
    EXPECT_EQ(nicknameInDb(me.id, ana.id()), QString());
    ASSERT_TRUE(service().isContact(ana.id()));

    run(service().addContact(ana.id(), QStringLiteral("  Anita ")));
    EXPECT_EQ(nicknameInDb(me.id, ana.id()), QStringLiteral("Anita"));
    run(service().addContact(ana.id()));
    EXPECT_EQ(nicknameInDb(me.id, ana.id()), QStringLiteral("Anita"));
    EXPECT_EQ(service().contactCache.find(ana.id())->nickname(), QStringLiteral("Anita"));

    run(service().renameContact(ana.id(), QStringLiteral(" Ana B ")));
    // The nickname wins over the profile name, which is Ana.
    EXPECT_EQ(service().nameOf(ana.id()), QStringLiteral("Ana B"));

    // Removing drops the entry without reading the list again.
    const qsizetype reads = sentCount(kContactsRead);
    run(service().removeContact(ana.id()));
    EXPECT_EQ(sentCount(kContactsRead), reads);
    EXPECT_FALSE(service().isContact(ana.id()));
    EXPECT_EQ(nicknameInDb(me.id, ana.id()), QString());
}

TEST_F(ChatServiceTest, ContactsAreMineOnlySortedByShownName) {
    auto bea = backend_fixture::signedUpClient(QStringLiteral("bea"));
    // Signed up as Zoe but saved as Ana below: sorted by profile name bea would come first, sorted
    // by shown name Ana does.
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Zoe"));
    const User me = signUp();
    // Bea keeps me as a contact: that row is hers and never shows up in my list.
    run(bea.from(QStringLiteral("contacts"))
            .insert(
                QJsonObject{{QStringLiteral("owner_id"), bea.id()}, {QStringLiteral("contact_id"), me.id}})
            .execute());
    run(service().addContact(bea.id()));
    run(service().addContact(ana.id(), QStringLiteral("Ana")));

    const auto list = run(service().contacts(true));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].first.contactId(), ana.id());
    EXPECT_EQ(list[1].first.contactId(), bea.id());
    EXPECT_FALSE(service().isContact(me.id));
    // The request itself has to name the owner. Without that filter Bea's row, which has me as its
    // contact, could be taken for one of mine.
    EXPECT_TRUE(
        process().http->sent.filter(kContactsRead).last().contains(QStringLiteral("owner_id=eq.") + me.id));
}

TEST_F(ChatServiceTest, TrustLevelFollowsContactVerifiedAndPublishedKeys) {
    // An empty optional in verified means that no key was ever recorded, in published that the
    // peer has no key at the backend.
    struct Case {
        const char* name;
        bool contact;
        std::optional<QString> verified;
        std::optional<QString> published;
        TrustLevel expected;
    };
    const QString k1 = QStringLiteral("BWtleS1vbmU="), k2 = QStringLiteral("BWtleS10d28=");
    const Case cases[] = {
        {"not a contact", false, std::nullopt, k1, TrustLevel::unknown},
        {"contact never verified", true, std::nullopt, k1, TrustLevel::contact},
        {"verified key is the published one", true, k1, k1, TrustLevel::verified},
        {"published key changed since", true, k1, k2, TrustLevel::changed},
        {"key withdrawn since", true, k1, std::nullopt, TrustLevel::changed},
    };
    signUp();
    for (const Case& c : cases) {
        // A new peer per case keeps the contact row and cached key of one case from deciding the
        // next.
        auto peer = backend_fixture::signedUpClient(QStringLiteral("Par"));
        if (c.published) publishKey(peer.id(), *c.published);
        if (c.contact) run(service().addContact(peer.id()));
        // The recorded key is the one passed in, not the one published. The fourth case uses this:
        // k1 is recorded while k2 is published, so trust comes out as changed without publishing
        // twice.
        if (c.verified) run(service().markVerified(peer.id(), *c.verified));
        // trustOf compares the recorded key with the cached published one, so that one has to be
        // fetched first. In the last case nothing is published, and k1 against no key also counts
        // as changed.
        run(service().identityOf(peer.id(), true));
        EXPECT_EQ(service().trustOf(peer.id()), c.expected) << c.name;
    }
}

TEST_F(ChatServiceTest, VerifyingMakesAContactAndClearingGoesBackToContact) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    const QString key = QStringLiteral("BWFuYS1rZXk=");
    publishKey(ana.id(), key);
    ASSERT_EQ(run(service().identityOf(ana.id())), key);

    // Ana is no contact yet, so this creates the row, without a nickname.
    run(service().markVerified(ana.id(), key));
    ASSERT_TRUE(service().isContact(ana.id()));
    EXPECT_EQ(service().contactCache.find(ana.id())->nickname(), QString());
    EXPECT_EQ(service().trustOf(ana.id()), TrustLevel::verified);

    run(service().clearVerified(ana.id()));
    // The key goes back to null while the row stays, so Ana is still a contact. Postgres prints
    // true as t.
    EXPECT_EQ(
        serviceSql(
            QStringLiteral("select verified_key is null from contacts where owner_id = '%1'").arg(me.id)),
        QStringLiteral("t"));
    EXPECT_EQ(service().trustOf(ana.id()), TrustLevel::contact);

    // Trust reads the caches only: before contacts are loaded again it is unknown.
    service().resetCaches();
    EXPECT_EQ(service().trustOf(ana.id()), TrustLevel::unknown);
    // Contacts alone are enough here: with no recorded key there is nothing to compare a published
    // key with.
    run(service().loadContacts());
    EXPECT_EQ(service().trustOf(ana.id()), TrustLevel::contact);
}

TEST_F(ChatServiceTest, AnEmptyRecordedKeyReadsAsNeverVerified) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    run(service().addContact(ana.id()));
    serviceSql(QStringLiteral("update contacts set verified_key = '' where owner_id = '%1'").arg(me.id));
    // SQL changed the row behind the cache, so the contacts must be loaded again before asking.
    run(service().loadContacts());
    EXPECT_EQ(service().trustOf(ana.id()), TrustLevel::contact);
}

TEST_F(ChatServiceTest, IdentityWithoutKeysIsCachedAsNone) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    signUp();
    const QString call = QStringLiteral("POST /rest/v1/rpc/identity_of");
    const qsizetype before = sentCount(call);
    EXPECT_FALSE(run(service().identityOf(ana.id())).has_value());
    // The second question is answered from the cache although the first answer was "no key". If
    // that answer were not stored, the count would rise by 2 instead of 1.
    EXPECT_FALSE(run(service().identityOf(ana.id())).has_value());
    EXPECT_EQ(sentCount(call), before + 1);
    publishKey(ana.id(), QStringLiteral("BW5ldy1rZXk="));
    EXPECT_EQ(run(service().identityOf(ana.id(), true)), QStringLiteral("BW5ldy1rZXk="));
    EXPECT_EQ(sentCount(call), before + 2);
}

TEST_F(ChatServiceTest, ABlockClosesTheDirectChatBothWaysUntilLifted) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    // Ana keeps me as a contact, so her chat with me is accepted on both sides.
    run(ana.from(QStringLiteral("contacts"))
            .insert(
                QJsonObject{{QStringLiteral("owner_id"), ana.id()}, {QStringLiteral("contact_id"), me.id}})
            .execute());
    run(service().addContact(ana.id()));
    const QString chat =
        run(ana.backend->rpc(QStringLiteral("get_or_create_direct_chat"), {{QStringLiteral("other"), me.id}}))
            .toString();
    ASSERT_FALSE(chat.isEmpty());
    auto& mine = BackendClient::instance();
    ASSERT_TRUE(canPost(*ana.backend, chat));
    ASSERT_TRUE(canPost(mine, chat));
    // This message exists before the block, so the test can check a refused edit separately from a
    // refused post. The select makes the insert return the new id.
    const QJsonArray posted = run(mine.from(QStringLiteral("messages"))
                                      .insert(QJsonObject{{QStringLiteral("chat_id"), chat},
                                                          {QStringLiteral("sender_id"), me.id},
                                                          {QStringLiteral("body"), QStringLiteral("antes")}})
                                      .select(QStringLiteral("id"))
                                      .execute());
    const QString before = posted.first().toObject().value(QStringLiteral("id")).toString();

    const auto edit = [&](const QString& body) {
        return !errorOf<BackendError>(mine.from(QStringLiteral("messages"))
                                          .update({{QStringLiteral("body"), body}})
                                          .eq(QStringLiteral("id"), before)
                                          .execute());
    };
    ASSERT_TRUE(edit(QStringLiteral("antes, editado")));

    run(service().block(ana.id()));
    run(service().block(ana.id()));  // an upsert: blocking twice is fine
    EXPECT_EQ(run(service().blockedIds()), QSet<QString>{ana.id()});
    EXPECT_FALSE(canPost(*ana.backend, chat));
    EXPECT_FALSE(canPost(mine, chat));
    // Editing puts new content into the chat too.
    EXPECT_FALSE(edit(QStringLiteral("después")));
    // Ana's list of blocks is her own: she sees none of mine.
    EXPECT_TRUE(
        run(ana.from(QStringLiteral("blocks")).select(QStringLiteral("blocked")).execute()).isEmpty());

    run(service().unblock(ana.id()));
    EXPECT_TRUE(run(service().blockedIds()).isEmpty());
    EXPECT_TRUE(canPost(*ana.backend, chat));
    EXPECT_TRUE(canPost(mine, chat));
    // The same edit that was refused now goes through, so lifting the block restores editing as
    // well as posting.
    EXPECT_TRUE(edit(QStringLiteral("después")));
}
