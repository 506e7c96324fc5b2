#include <gtest/gtest.h>

#include "app/services/e2ee_service.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"
#include "tests/support/log_capture.h"

using namespace chat_fixture;

namespace {

DeadManSettings armed(QStringList recipients, QString message, int days = 1) {
    DeadManSettings::Fields f;
    f.enabled = true;
    f.days = days;
    f.sendMessage = true;
    f.recipients = std::move(recipients);
    f.message = std::move(message);
    return DeadManSettings(f);
}

// Unreleased letters of the user as "recipient:id", oldest first.
QStringList lettersOf(const QString& userId) {
    const QString rows =
        serviceSql(QStringLiteral("select recipient_id || ':' || id from dead_man_letters "
                                  "where user_id = '%1' and not released order by created_at")
                       .arg(userId));
    return rows.isEmpty() ? QStringList() : rows.split(QLatin1Char('\n'));
}

// Puts the user's last sign of life the given hours back and lets the backend's jobs run once.
void absentFor(const QString& userId, int hours) {
    serviceSql(QStringLiteral("update profiles set created_at = now() - interval '%2 hours', "
                              "last_seen = now() - interval '%2 hours' where id = '%1'; "
                              "update dead_man_settings set updated_at = now() - interval '%2 hours' "
                              "where user_id = '%1'; "
                              "update device_claims set last_seen = now() - interval '%2 hours' "
                              "where user_id = '%1'; reset role; select jobs.run_due();")
                   .arg(userId)
                   .arg(hours));
}

class DeadManTest : public ChatServiceTest {};

}  // namespace

// The whole way: the letter is sealed here, the backend warns in the saved notes, releases the
// letter into the direct chat, and the recipient's own device opens it.
TEST_F(DeadManTest, WarnsThenReleasesLettersTheRecipientOpens) {
    PeerProcess bea;
    bea.signUp(QStringLiteral("Bea"));
    const User ana = signUp(QStringLiteral("Ana"));
    run(E2eeService::instance().ensureIdentity());
    ASSERT_EQ(E2eeService::instance().ownership.value(), std::optional<bool>(true));
    const QString notes = run(service().openDirect(ana.id));
    run(service().ensureProfiles({bea.id}));

    // Without a row: off, seven days, nothing chosen.
    const DeadManSettings none = run(service().deadMan());
    EXPECT_FALSE(none.enabled());
    EXPECT_EQ(none.days(), 7);
    EXPECT_FALSE(none.sendMessage() || none.deleteAccount() || none.sentAt());
    EXPECT_TRUE(none.recipients().isEmpty());

    const auto first =
        run(service().saveDeadMan(armed({bea.id}, QStringLiteral("  Cuida de Luna.  ")), true));
    EXPECT_TRUE(first.failedNames.isEmpty());
    const QStringList letters = lettersOf(ana.id);
    ASSERT_EQ(letters.size(), 1);
    const DeadManSettings loaded = run(service().deadMan());
    EXPECT_TRUE(loaded.enabled() && loaded.sendMessage());
    EXPECT_EQ(loaded.days(), 1);
    EXPECT_EQ(loaded.recipients(), QStringList{bea.id});
    EXPECT_EQ(loaded.message(), QStringLiteral("Cuida de Luna."));

    // Saving unchanged keeps the very same letter.
    run(service().saveDeadMan(loaded, false));
    EXPECT_EQ(lettersOf(ana.id), letters);

    absentFor(ana.id, 13);
    EXPECT_EQ(serviceSql(QStringLiteral("select count(*) from messages where chat_id = '%1' and body like "
                                        "'⏳ Interruptor de inactividad%%'")
                             .arg(notes)),
              QStringLiteral("1"));
    EXPECT_EQ(lettersOf(ana.id), letters) << "a warning releases nothing";

    absentFor(ana.id, 25);
    EXPECT_TRUE(lettersOf(ana.id).isEmpty());
    const QString direct = run(service().openDirect(bea.id));
    const auto opened = bea.open(direct);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QStringLiteral("Cuida de Luna."));

    // The author reads his own released letter from what he wrote, without asking for keys.
    const QString row = serviceSql(
        QStringLiteral("select row_to_json(m) from messages m where chat_id = '%1' and cipher like 'd1:%%'")
            .arg(direct));
    const Message released = Message::fromMap(QJsonDocument::fromJson(row.toUtf8()).object());
    const auto chat = run(service().chat(direct));
    ASSERT_TRUE(chat.has_value());
    const qsizetype asked = sentCount(QStringLiteral("POST /rest/v1/rpc/my_dead_man_keys"));
    const auto own = run(E2eeService::instance().decryptPayload(*chat, released));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->value(QLatin1String("t")).toString(), QStringLiteral("Cuida de Luna."));
    EXPECT_EQ(sentCount(QStringLiteral("POST /rest/v1/rpc/my_dead_man_keys")), asked);

    // The same letter posted by someone else stays shut, though Bea holds its key.
    backend_fixture::Client carla = backend_fixture::signedUpClient(QStringLiteral("Carla"));
    const QJsonObject withBea{{QStringLiteral("other"), bea.id}};
    const QString forgedChat =
        run(carla.backend->rpc(QStringLiteral("get_or_create_direct_chat"), withBea)).toString();
    const QJsonObject forged{{QStringLiteral("chat_id"), forgedChat},
                             {QStringLiteral("sender_id"), carla.id()},
                             {QStringLiteral("kind"), QStringLiteral("text")},
                             {QStringLiteral("cipher"), *released.cipher()}};
    run(carla.from(QStringLiteral("messages")).insert(forged).execute());
    const auto forgedOpened = bea.open(forgedChat);
    ASSERT_EQ(forgedOpened.size(), 1);
    EXPECT_EQ(forgedOpened.first(), QStringLiteral("-"));

    // Released letters are no longer the switch's, and the firing time shows.
    const DeadManSettings fired = run(service().deadMan());
    EXPECT_TRUE(fired.recipients().isEmpty());
    EXPECT_TRUE(fired.sentAt().has_value());
}

// A recipient without keys gets no letter and is left out of the saved recipients; the next save
// tries only that one again, and the log names counts, never people.
TEST_F(DeadManTest, FailedRecipientsAreRetriedAndNeverLogged) {
    PeerProcess bea;
    bea.signUp(QStringLiteral("Bea"));
    backend_fixture::Client carla = backend_fixture::signedUpClient(QStringLiteral("Carla"));
    const User ana = signUp(QStringLiteral("Ana"));
    run(E2eeService::instance().ensureIdentity());
    run(service().ensureProfiles({bea.id, carla.id()}));

    testing_support::LogCapture log;
    const auto result = run(service().saveDeadMan(armed({bea.id, carla.id()}, QStringLiteral("Hola")), true));
    EXPECT_EQ(result.failedNames, QStringList{QStringLiteral("Carla")});
    EXPECT_EQ(result.failedIds, QStringList{carla.id()});
    const QStringList letters = lettersOf(ana.id);
    ASSERT_EQ(letters.size(), 1);
    EXPECT_TRUE(letters.first().startsWith(bea.id));
    EXPECT_EQ(run(service().deadMan()).recipients(), QStringList{bea.id});

    // Unchanged, but Carla's letter is still due: tried again, Bea's left alone.
    const auto again = run(service().saveDeadMan(armed({bea.id, carla.id()}, QStringLiteral("Hola")), false));
    EXPECT_EQ(again.failedIds, QStringList{carla.id()});
    EXPECT_EQ(lettersOf(ana.id), letters);

    // A changed text replaces Bea's letter: the new one is stored before the old one goes.
    run(service().saveDeadMan(armed({bea.id}, QStringLiteral("Adiós")), true));
    const QStringList replaced = lettersOf(ana.id);
    ASSERT_EQ(replaced.size(), 1);
    EXPECT_NE(replaced, letters);
    EXPECT_EQ(run(service().deadMan()).message(), QStringLiteral("Adiós"));

    const QString all = log.lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(all.contains(QStringLiteral("interruptor: cartas nuevas 1, fallidas 1, retiradas 0")))
        << all.toStdString();
    for (const QString& id : {bea.id, carla.id(), ana.id})
        EXPECT_FALSE(all.contains(id)) << all.toStdString();

    // No message to send: every unreleased letter goes, even without a change.
    DeadManSettings::Fields off = armed({bea.id}, QStringLiteral("Adiós")).fields();
    off.sendMessage = false;
    off.deleteAccount = true;
    run(service().saveDeadMan(DeadManSettings(off), false));
    EXPECT_TRUE(lettersOf(ana.id).isEmpty());

    // A message of blanks with a change removes the letters and writes none.
    run(service().saveDeadMan(armed({bea.id}, QStringLiteral("Uno")), true));
    ASSERT_EQ(lettersOf(ana.id).size(), 1);
    run(service().saveDeadMan(armed({bea.id}, QStringLiteral("   ")), true));
    EXPECT_TRUE(lettersOf(ana.id).isEmpty());
}
