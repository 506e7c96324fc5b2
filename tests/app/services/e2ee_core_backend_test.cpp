/*
 * Runs E2eeCore against a real backend to check how an account's encryption keys are published,
 * owned, taken over and handed out. A Device bundles a vault, a signed-in client and a core; two
 * Devices of one account compete for a single published identity. ensureIdentity() starts a core,
 * refreshOwnership() asks the backend again and takeOver() replaces the published keys. The tests
 * compare the core's own state with the rows it left behind. The last ones call the claim function
 * directly, to check that it gives out each pre-key once and limits each caller.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSet>
#include <set>

#include "app/services/e2ee_core.h"
#include "platform/async/detached.h"
#include "tests/app/services/vault_fixture.h"
#include "tests/platform/backend/backend_fixture.h"

using backend_fixture::Client;
using testing_support::run;
using testing_support::waitUntil;

namespace {

// One device of a user: its own vault, key folder and signed-in client.
struct Device {
    explicit Device(Client c) : client(std::move(c)) {
        // Uses the members and not the parameter, which has been moved from by now. The core is
        // declared last, so it is released before the vault and client it was given.
        core = std::make_shared<E2eeCore>(*vault.vault, *client.backend, vault.appData.path());
    }
    QString me() { return client.id(); }

    OpenVault vault;
    Client client;
    std::shared_ptr<E2eeCore> core;
};

// The same account signed in on another device.
Client sameAccount(Client& first) {
    Client c = backend_fixture::makeClient();
    // Signs in with the same credentials and so gets the same user id, but in a session of its
    // own.
    run(c.auth().signInWithPassword(first.email, first.password));
    c.email = first.email;
    return c;
}

QString b64(const QByteArray& b) {
    return QString::fromLatin1(b.toBase64());
}

class E2eeCoreTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_BACKEND(); }

    static std::optional<QJsonObject> identityRow(Client& c, const QString& user) {
        // Empty when the user has not published an identity.
        return run(c.from("signal_identities").select("*").eq("user_id", user).maybeSingle());
    }
    // key id -> public key of the user's one-time pre-keys on the backend.
    static std::map<int, QString> prekeyRows(Client& c, const QString& user) {
        // Ordered by key id, so the first and last entries are the lowest and highest ids.
        std::map<int, QString> out;
        for (const QJsonValue& r :
             run(c.from("signal_prekeys").select("key_id,public_key").eq("user_id", user).execute())) {
            out[r["key_id"].toInt()] = r["public_key"].toString();
        }
        return out;
    }
};

TEST_F(E2eeCoreTest, TheFirstStartPublishesTheIdentityAndAHundredPrekeys) {
    Device d(backend_fixture::signedUpClient());
    // No value means "not known yet", which differs from false, where another device's identity is
    // published.
    EXPECT_EQ(d.core->ownership.value(), std::nullopt);
    run(d.core->ensureIdentity());
    EXPECT_EQ(d.core->ownership.value(), true);
    const auto row = identityRow(d.client, d.me());
    ASSERT_TRUE(row);
    auto store = d.core->store();
    EXPECT_EQ(row->value("identity_key").toString(), d.core->myPublicKey());
    EXPECT_EQ(row->value("registration_id").toInt(), int(store->registrationId()));
    EXPECT_EQ(row->value("signed_prekey_id").toInt(), 1);
    EXPECT_EQ(row->value("e2ee_v").toInt(), 4);
    // Only the public half and its signature are published; both must match the signed pre-key
    // held in the local store.
    const auto signedKey = signal_protocol::SignalProtocol::signedPreKeyPublic(*store->loadSignedPreKey(1));
    EXPECT_EQ(row->value("signed_prekey").toString(), b64(signedKey.publicKey));
    EXPECT_EQ(row->value("signed_prekey_sig").toString(), b64(signedKey.signature));

    const auto rows = prekeyRows(d.client, d.me());
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.begin()->first, 1);
    EXPECT_EQ(rows.rbegin()->first, 100);
    // Ids 1 to 100 are used up, so the next batch has to start at 101.
    EXPECT_EQ(store->nextPrekeyId(), 101u);
    EXPECT_EQ(store->prekeyIds().size(), 100);
    EXPECT_TRUE(QFile::exists(QDir(d.core->keyFolder(d.me())).filePath("store.bin")));
}

// Who owns the account's keys after each way of starting.
TEST_F(E2eeCoreTest, OwnershipFollowsThePublishedIdentity) {
    struct Case {
        const char* name;
        // Runs the case on the first device and a second one of the same account; answers the
        // device whose ownership is checked and the identity expected on the backend.
        std::function<std::pair<Device*, QString>(Device& first, Device& second)> act;
        // Expected for the device that act returns, which is not always the first one.
        bool owner;
        int prekeysAfter;
    };
    const Case cases[] = {
        {"no row yet",
         [](Device& first, Device&) {
             run(first.core->ensureIdentity());
             return std::pair{&first, *first.core->myPublicKey()};
         },
         true, 100},
        {"its own row, at the next start",
         [](Device& first, Device&) {
             // The second start finds a row with its own identity. It must recognise it and not
             // publish another hundred pre-keys, so the count stays at 100.
             run(first.core->ensureIdentity());
             first.core->clear();
             EXPECT_EQ(first.core->ownership.value(), std::nullopt);
             run(first.core->ensureIdentity());
             return std::pair{&first, *first.core->myPublicKey()};
         },
         true, 100},
        {"another device's identity",
         [](Device& first, Device& second) {
             run(first.core->ensureIdentity());
             // This device finds an identity that is not its own. It must leave the row and the
             // pre-keys alone and report that it is not the owner.
             run(second.core->ensureIdentity());
             EXPECT_NE(second.core->myPublicKey(), first.core->myPublicKey());
             return std::pair{&second, *first.core->myPublicKey()};
         },
         false, 100},
        {"taken over",
         [](Device& first, Device& second) {
             run(first.core->ensureIdentity());
             run(second.core->ensureIdentity());
             // Ownership moves only through this explicit call. The first device keeps its old
             // belief until it asks the backend, which is the next step.
             run(second.core->takeOver());
             EXPECT_FALSE(run(first.core->refreshOwnership())) << "the old device learns at its next check";
             EXPECT_EQ(first.core->ownership.value(), false);
             return std::pair{&second, *second.core->myPublicKey()};
         },
         true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new account for each case, so no rows carry over from the one before.
        Device first(backend_fixture::signedUpClient());
        Device second(sameAccount(first.client));
        const auto [checked, published] = c.act(first, second);
        EXPECT_EQ(checked->core->ownership.value(), c.owner);
        // Asking again must agree with what the start found. The rows are read after this call, so
        // they also show that the check itself published nothing.
        EXPECT_EQ(run(checked->core->refreshOwnership()), c.owner);
        const auto row = identityRow(first.client, first.me());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->value("identity_key").toString(), published);
        const auto rows = prekeyRows(first.client, first.me());
        EXPECT_EQ(int(rows.size()), c.prekeysAfter);
    }
}

// Take-over swaps identity and pre-keys together, and a plain write can't do it instead.
TEST_F(E2eeCoreTest, TakeOverReplacesIdentityAndPrekeysTogether) {
    Device first(backend_fixture::signedUpClient());
    Device second(sameAccount(first.client));
    run(first.core->ensureIdentity());
    run(second.core->ensureIdentity());
    ASSERT_EQ(second.core->ownership.value(), false);
    // Kept for comparison, since the new device uses the same id numbers.
    const auto before = prekeyRows(first.client, first.me());

    // The second device's plain publication would replace the first device's identity: refused.
    QJsonObject forged = *identityRow(first.client, first.me());
    // Everything else stays as the first device published it, so the changed identity is the only
    // reason to refuse the write.
    forged["identity_key"] = *second.core->myPublicKey();
    const auto refused = backend_fixture::errorOf<BackendError>(
        second.client.from("signal_identities").upsert(forged).execute());
    ASSERT_TRUE(refused);
    // The backend itself answers with a conflict, so the rule doesn't depend on the client's good
    // behaviour.
    EXPECT_EQ(refused->status(), 409);
    EXPECT_EQ(identityRow(first.client, first.me())->value("identity_key").toString(),
              first.core->myPublicKey());

    run(second.core->takeOver());
    EXPECT_EQ(second.core->ownership.value(), true);
    const auto row = identityRow(first.client, first.me());
    EXPECT_EQ(row->value("identity_key").toString(), second.core->myPublicKey());
    EXPECT_EQ(row->value("registration_id").toInt(), int(second.core->store()->registrationId()));
    EXPECT_EQ(row->value("e2ee_v").toInt(), 4);
    const auto after = prekeyRows(first.client, first.me());
    ASSERT_EQ(after.size(), 100u);
    EXPECT_EQ(second.core->store()->nextPrekeyId(), 101u);
    // Ids may repeat, because both devices number from 1, but a repeated id must carry a different
    // key. An old key left in place would belong to a device that no longer owns the identity.
    for (const auto& [id, key] : before) EXPECT_FALSE(after.count(id) && after.at(id) == key) << id;

    // A bundle claimed now is wholly the new device's: a session from it opens there.
    Device peer(backend_fixture::signedUpClient());
    // The peer needs a started store of its own before it can build a session.
    run(peer.core->ensureIdentity());
    const QJsonObject bundle =
        run(peer.client.backend->rpc("claim_prekey_bundle", QJsonObject{{"p_user", first.me()}})).toObject();
    EXPECT_EQ(bundle["identity_key"].toString(), second.core->myPublicKey());
    signal_protocol::PreKeyBundle b;
    b.registrationId = quint32(bundle["registration_id"].toInt());
    b.preKeyId = quint32(bundle["prekey_id"].toInt());
    // The backend sends keys and signatures as base64 text, while the protocol works on raw bytes.
    b.preKey = QByteArray::fromBase64(bundle["prekey"].toString().toLatin1());
    b.signedPreKeyId = quint32(bundle["signed_prekey_id"].toInt());
    b.signedPreKey = QByteArray::fromBase64(bundle["signed_prekey"].toString().toLatin1());
    b.signedPreKeySignature = QByteArray::fromBase64(bundle["signed_prekey_sig"].toString().toLatin1());
    b.identityKey = QByteArray::fromBase64(bundle["identity_key"].toString().toLatin1());
    const signal_protocol::Address toUser{first.me()};
    // Sets up the session that encrypt() needs for this address, so it has to come first.
    peer.core->store()->protocol().processBundle(toUser, b);
    const auto sealed = peer.core->store()->protocol().encrypt(toUser, "para el nuevo");
    // Opens only if the identity, the signed pre-key and the one-time pre-key all come from the
    // second device; a bundle mixed from both devices would fail here.
    EXPECT_EQ(second.core->store()->protocol().decrypt(signal_protocol::Address{peer.me()}, sealed),
              QByteArray("para el nuevo"));
}

TEST_F(E2eeCoreTest, PrekeysAreToppedUpBelowTwentyFiveAndOldRowsRewritten) {
    Device d(backend_fixture::signedUpClient());
    run(d.core->ensureIdentity());
    // keep is the highest id left after the deletion, expected is the row count after the check,
    // and firstNew is the first id of a new batch, or 0 when none is due.
    struct Case {
        int keep;
        int expected;
        int firstNew;
    };
    // Both cases run on one account, in this order. With 25 left nothing happens; with 24 left a
    // full hundred is added: 24 + 100 = 124.
    for (const Case c : {Case{25, 25, 0}, Case{24, 124, 101}}) {
        run(d.client.from("signal_prekeys").remove().eq("user_id", d.me()).gt("key_id", c.keep).execute());
        EXPECT_TRUE(run(d.core->refreshOwnership()));
        const auto rows = prekeyRows(d.client, d.me());
        EXPECT_EQ(int(rows.size()), c.expected) << c.keep;
        if (c.firstNew) {
            // The new batch runs from 101 to 200. Ids 25 to 100, deleted on the backend, are not
            // used again.
            EXPECT_TRUE(rows.count(c.firstNew) && rows.count(c.firstNew + 99)) << c.keep;
            EXPECT_EQ(d.core->store()->nextPrekeyId(), 201u);
        }
    }

    // An older level and a missing one; both must be brought up to 4.
    for (const QJsonValue& level : {QJsonValue(3), QJsonValue()}) {
        // Written directly in the database. The role is set with "set local", so it ends with the
        // transaction.
        backend_fixture::sql(
            QStringLiteral("begin; set local role service_role; update signal_identities set e2ee_v = %1 "
                           "where user_id = '%2'; commit")
                .arg(level.isNull() ? QStringLiteral("null") : QString::number(level.toInt()), d.me()));
        EXPECT_TRUE(run(d.core->refreshOwnership()));
        EXPECT_EQ(identityRow(d.client, d.me())->value("e2ee_v").toInt(), 4);
        // 24 old and 100 new rows from the step above: rewriting the identity row must not publish
        // pre-keys again.
        EXPECT_EQ(prekeyRows(d.client, d.me()).size(), 124u) << "the pre-keys stay";
    }
}

TEST_F(E2eeCoreTest, OneSharedStartWhichAFailureLetsRunAgain) {
    Device d(backend_fixture::signedUpClient());
    const QString folder = d.core->keyFolder(d.me());
    QDir().mkpath(folder);
    // Placed before the first start, so the core finds a store that it can't read.
    d.vault.writeRaw(QDir(folder).filePath("store.bin"), "dañado");
    EXPECT_ANY_THROW(run(d.core->ensureIdentity()));
    // No half-made store is left behind. A new one in its place would mean a new identity and the
    // loss of the keys in the file.
    EXPECT_EQ(d.core->store(), nullptr);
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath("store.bin"))) << "the damaged store is not overwritten";

    // With the damaged file gone, the same core must be able to start; the earlier failure must
    // not be remembered.
    QFile::remove(QDir(folder).filePath("store.bin"));
    int done = 0;
    // The core is passed as a shared_ptr by value, so each coroutine keeps it alive while
    // suspended. The lambda captures nothing, since captures are not stored in the coroutine's
    // frame.
    auto waiter = [](std::shared_ptr<E2eeCore> core, int& count) -> QCoro::Task<> {
        co_await core->ensureIdentity();
        ++count;
    };
    launchDetached(waiter(d.core, done));
    // Launched before the first one can have finished with the backend, so it has to join the
    // start already under way.
    launchDetached(waiter(d.core, done));
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    EXPECT_EQ(prekeyRows(d.client, d.me()).size(), 100u) << "one start published once";
}

TEST_F(E2eeCoreTest, WorkQueuedForASignedOutUserFails) {
    Device d(backend_fixture::signedUpClient());
    run(d.core->ensureIdentity());
    // Holds the first operation inside the lock until the test lets it go.
    Completer<> release;
    std::vector<QString> outcome;
    // Captures locals by reference, so the test must not end before both operations have reported;
    // the wait for two outcomes sees to that.
    auto queue = [&](QString name, bool hold) -> QCoro::Task<> {
        try {
            co_await d.core->locked<void>([&release, hold]() -> QCoro::Task<> {
                if (hold) co_await release.future();
            });
            outcome.push_back(name + ": hecho");
        } catch (const UserError& e) {
            outcome.push_back(name + ": " + e.sentence());
        }
    };
    launchDetached(queue("primera", true));
    // Waits behind the first operation and has not begun when the user is signed out.
    launchDetached(queue("segunda", false));
    // Must come before the release: the second operation then gets its turn only after the
    // sign-out and has to be refused without running.
    d.core->clear();
    EXPECT_EQ(d.core->ownership.value(), std::nullopt);
    EXPECT_EQ(d.core->store(), nullptr);
    release.complete();
    ASSERT_TRUE(waitUntil([&] { return outcome.size() == 2; }));
    EXPECT_EQ(outcome[0], "primera: hecho") << "what already ran finishes";
    EXPECT_EQ(outcome[1], "segunda: " + E2eeCore::signedOutText());

    // A failed operation does not block the next one, and the next start runs afresh.
    EXPECT_ANY_THROW(run(d.core->locked<int>([]() -> QCoro::Task<int> {
        throw std::runtime_error("falla");
        // Never reached, but it makes the lambda a coroutine, so the exception travels through the
        // task and isn't thrown by the call itself.
        co_return 0;
    })));
    // Proves that the lock was given back after the exception; otherwise this call would wait for
    // ever.
    EXPECT_EQ(run(d.core->locked<int>([]() -> QCoro::Task<int> { co_return 7; })), 7);
    run(d.core->ensureIdentity());
    EXPECT_EQ(d.core->ownership.value(), true);
}

TEST_F(E2eeCoreTest, ConcurrentClaimsHandOutEachPrekeyOnce) {
    Device owner(backend_fixture::signedUpClient());
    run(owner.core->ensureIdentity());
    // Filled completely before any claim starts, because the claims hold references to the
    // clients' backends.
    std::vector<Client> claimers;
    for (int i = 0; i < 3; ++i) claimers.push_back(backend_fixture::signedUpClient());

    std::vector<QJsonValue> answers;
    int failures = 0;
    // The arguments are taken by value, as the temporary object at the call is gone before the
    // answer arrives. Failures are counted too, so the wait below ends even if some claims fail.
    auto claim = [](BackendClient& backend, QJsonObject args, std::vector<QJsonValue>& out,
                    int& failed) -> QCoro::Task<> {
        try {
            out.push_back(co_await backend.rpc("claim_prekey_bundle", args));
        } catch (...) {
            ++failed;
        }
    };
    // 45 rounds with 3 clients make 135 claims, more than the 100 pre-keys. Each client makes 45,
    // well under the limit of 120 that the next test checks.
    for (int round = 0; round < 45; ++round) {
        for (Client& c : claimers)
            launchDetached(claim(*c.backend, QJsonObject{{"p_user", owner.me()}}, answers, failures));
    }
    ASSERT_TRUE(waitUntil([&] { return int(answers.size()) + failures == 135; }, std::chrono::seconds(120)));
    EXPECT_EQ(failures, 0);
    std::set<int> handedOut;
    int without = 0;
    for (const QJsonValue& a : answers) {
        const QJsonObject o = a.toObject();
        EXPECT_EQ(o["identity_key"].toString(), owner.core->myPublicKey());
        // Once the pre-keys run out, a claim still succeeds with the identity but has neither a
        // pre-key id nor a key.
        if (o["prekey_id"].isNull()) {
            ++without;
            EXPECT_TRUE(o["prekey"].isNull());
            continue;
        }
        // insert() reports false for an id already in the set, so a pre-key given to two callers
        // is caught here.
        EXPECT_TRUE(handedOut.insert(o["prekey_id"].toInt()).second)
            << "pre-key " << o["prekey_id"].toInt() << " twice";
    }
    EXPECT_EQ(handedOut.size(), 100u);
    // 135 claims less 100 pre-keys.
    EXPECT_EQ(without, 35);
    // A claim removes the row it hands out, so none are left.
    EXPECT_TRUE(prekeyRows(owner.client, owner.me()).empty());

    // A user without keys has no bundle.
    Client stranger = backend_fixture::signedUpClient();
    // The answer is a null value, not an error.
    EXPECT_TRUE(run(claimers[0].backend->rpc("claim_prekey_bundle", QJsonObject{{"p_user", stranger.id()}}))
                    .isNull());
}

TEST_F(E2eeCoreTest, ClaimsPerCallerAreLimitedPerMinute) {
    Device owner(backend_fixture::signedUpClient());
    run(owner.core->ensureIdentity());
    Client greedy = backend_fixture::signedUpClient();
    // All 120 must succeed, although the last 20 no longer get a one-time pre-key; run() would
    // throw on a refusal.
    for (int i = 0; i < 120; ++i) {
        run(greedy.backend->rpc("claim_prekey_bundle", QJsonObject{{"p_user", owner.me()}}));
    }
    const auto refused = backend_fixture::errorOf<BackendError>(
        greedy.backend->rpc("claim_prekey_bundle", QJsonObject{{"p_user", owner.me()}}));
    ASSERT_TRUE(refused);
    // The 121st claim is the first one over the limit.
    EXPECT_EQ(refused->status(), 429);
    EXPECT_EQ(refused->message(),
              QStringLiteral("Demasiadas solicitudes de claves. Inténtalo de nuevo en un minuto."));
    EXPECT_EQ(prekeyRows(owner.client, owner.me()).size(), 0u) << "100 handed out, none by the refused claim";

    // Another caller has its own allowance.
    Client other = backend_fixture::signedUpClient();
    // The pre-keys are gone by now, but the identity can still be handed out, so the answer is not
    // null. This shows that the limit belongs to the caller and not to the user asked about.
    EXPECT_FALSE(
        run(other.backend->rpc("claim_prekey_bundle", QJsonObject{{"p_user", owner.me()}})).isNull());
}

}  // namespace
