// Events, reminders and scheduled messages against the local backend, its delivery jobs included.
#include <QJsonDocument>
#include <QTest>

#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"

using namespace chat_fixture;

namespace {

// The call goes through the shared client, so the database function runs as the account signed in
// there, which SetUp makes `me` and not the bot.
QString rpcText(const QString& name, const QJsonObject& args) {
    return run(BackendClient::instance().rpc(name, args)).toString();
}

// Runs with the service role, so a check sees the stored row whoever owns it. Columns come back
// joined by '|' and booleans as t or f, which is the form the expected strings below use.
QString sql(const QString& statement) {
    return serviceSql(statement).trimmed();
}

// Polls until the check holds; the delivery jobs run every few seconds.
bool eventually(const std::function<bool()>& check, int seconds = 45) {
    // Two rounds a second: the default of 45 seconds gives 90 rounds of 500 ms. The wait is qWait
    // and not a plain sleep because it keeps the event loop running, so replies and stream events
    // still get through.
    for (int i = 0; i < seconds * 2; ++i) {
        if (check()) return true;
        QTest::qWait(500);
    }
    // One last look after the final wait, so a change that lands in the last half second still
    // counts.
    return check();
}

// Keeps the latest emission of a stream.
template <typename T>
struct Latest {
    // The listener captures `this`, so an instance has to stay where it was built: a copy or a
    // move would leave the callback writing to the old object.
    explicit Latest(const Stream<QList<T>>& stream)
        : sub(stream.listen([this](const QList<T>& v) {
              value = v;
              ++emissions;
          })) {}
    // Empty until the first emission, which lets a test tell "nothing has arrived yet" from "an
    // empty list arrived".
    std::optional<QList<T>> value;
    int emissions = 0;
    // Declared last on purpose of order: members are built top to bottom, so `value` and
    // `emissions` exist before the listener can run, and the subscription is destroyed before
    // them.
    Subscription sub;
};

// Holds two accounts on two clients. The bot has a client of its own, while `me` is signed in on
// the process client, so whatever the service does is done as `me`.
class EventsTest : public ChatServiceTest {
protected:
    // The bot is flagged before any test opens a chat with it, because the flag is what makes that
    // chat a plain one.
    void SetUp() override {
        ChatServiceTest::SetUp();
        // A skip in the base SetUp only returns from that function. Without this check the
        // sign-ups below would still run with no backend to answer them.
        if (IsSkipped()) return;
        // Plain chats exist only with a bot in them; everything else is sealed.
        bot = backend_fixture::signedUpClient(QStringLiteral("Robot"));
        serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
        me = signUp(QStringLiteral("Yo"));
    }
    // Called by each test and not by SetUp, because the test about refused notes has to plant
    // another device's identity row before this runs.
    void openKeys() { run(E2eeService::instance().ensureIdentity()); }
    QString direct(const QString& other) {
        return rpcText(QStringLiteral("get_or_create_direct_chat"), {{QStringLiteral("other"), other}});
    }
    QString plainChat() { return direct(bot.id()); }
    // The saved notes are the direct chat of the user with itself.
    QString savedChat() { return direct(me.id); }

    backend_fixture::Client bot;
    User me;
};

// Follows one sealed event through its three places: the events row, the linked message and the
// list the stream shows on this device.
TEST_F(EventsTest, ASealedEventStoresNothingReadableAndShowsItsTitleHere) {
    openKeys();
    const QString chat = savedChat();
    const QDateTime start = QDateTime::currentDateTime().addDays(1);
    // The outer spaces are there to be cut: the card and the stream must both give "Cena", "Casa"
    // and "Traer vino" without them.
    run(service().createEvent(chat, QStringLiteral("  Cena  "), start, start.addSecs(3600),
                              QStringLiteral(" Casa "), QStringLiteral(" Traer vino "), false, false));

    const QStringList row =
        sql(QStringLiteral("select title, description, location, cipher is not null, "
                           "coalesce(message_id::text, '') from events where chat_id = '%1'")
                .arg(chat))
            .split(QLatin1Char('|'));
    // Fatal if it fails, since row[4] is read below.
    ASSERT_EQ(row.size(), 5);
    // The title column holds only the placeholder dot, and description and location are blank. The
    // real texts exist only inside the cipher.
    EXPECT_EQ(row.mid(0, 4), (QStringList{QStringLiteral("·"), QString(), QString(), QStringLiteral("t")}));
    const QString messageId = row[4];
    ASSERT_FALSE(messageId.isEmpty()) << "the event's message is linked";
    // The message gives away no more than the row does: its kind is readable, its body is null and
    // its meta is empty. Either of the two cipher prefixes is accepted.
    EXPECT_EQ(
        sql(QStringLiteral("select kind, body is null, meta::text, cipher like 's1:%' or cipher like 'l1:%' "
                           "from messages where id = '%1'")
                .arg(messageId)),
        QStringLiteral("event|t|{}|t"));
    // The sender reads its card from the local cache of opened payloads, so no decryption of its
    // own message is needed here.
    const auto card = E2eeService::instance().cached(messageId);
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->value(QLatin1String("t")).toString(), QStringLiteral("Cena"));
    const QString eventId = sql(QStringLiteral("select id from events where chat_id = '%1'").arg(chat));
    // The link runs both ways: the row names the message in message_id, and the sealed payload
    // names the row in x.event_id.
    EXPECT_EQ(card->value(QLatin1String("x")).toObject().value(QLatin1String("event_id")).toString(),
              eventId);

    Latest<ChatEvent> events(service().eventsStream(chat));
    ASSERT_TRUE(testing_support::waitUntil([&] { return events.value && events.value->size() == 1; }));
    EXPECT_EQ(events.value->first().title(), QStringLiteral("Cena"));
    EXPECT_EQ(events.value->first().location(), QStringLiteral("Casa"));
    EXPECT_EQ(events.value->first().description(), QStringLiteral("Traer vino"));

    // A cipher nobody can open stands as the placeholder, without place or description.
    serviceSql(
        QStringLiteral("insert into events (chat_id, created_by, title, description, location, starts_at, "
                       "cipher) values ('%1', '%2', '·', 'x', 'y', now(), 'l1:AAAA')")
            .arg(chat, me.id));
    // The subscription is still open, so the row inserted behind the service's back has to arrive
    // as a change with two events in the list.
    ASSERT_TRUE(testing_support::waitUntil([&] { return events.value && events.value->size() == 2; }));
    int placeholders = 0;
    for (const ChatEvent& e : *events.value) {
        if (e.title() != ChatService::kSealedEventTitle) continue;
        ++placeholders;
        // The inserted row does carry 'x' and 'y' in its clear columns. They must not be shown,
        // because for a row with a cipher only the opened payload counts.
        EXPECT_TRUE(e.description().isEmpty());
        EXPECT_TRUE(e.location().isEmpty());
    }
    // Exactly one: the first event still opens, so the placeholder must not spread to it.
    EXPECT_EQ(placeholders, 1);
}

// In a chat with a bot the same call writes readable columns. The rest of the test takes the event
// through answering, changing the answer, withdrawing it and cancelling.
TEST_F(EventsTest, PlainEventsAndAnswers) {
    openKeys();
    const QString chat = plainChat();
    const QDateTime start = QDateTime::currentDateTime().addDays(2);
    run(service().createEvent(chat, QStringLiteral(" Partido "), start, start.addSecs(5400),
                              QStringLiteral(" Campo 3 "), QString(), false, false));
    // In SQL, joining with || gives null as soon as one part is null, so this single comparison
    // also proves that location and body are filled. The message body repeats the trimmed title.
    EXPECT_EQ(sql(QStringLiteral(
                      "select e.title || '|' || e.location || '|' || m.kind || '|' || m.body from events e "
                      "join messages m on m.id = e.message_id where e.chat_id = '%1'")
                      .arg(chat)),
              QStringLiteral("Partido|Campo 3|event|Partido"));

    // createEvent is not asked for the event, and rsvp takes a whole ChatEvent, so the row is read
    // back and mapped.
    const QJsonObject row = run(BackendClient::instance()
                                    .from(QStringLiteral("events"))
                                    .select(QStringLiteral("*"))
                                    .eq(QStringLiteral("chat_id"), chat)
                                    .single());
    const ChatEvent event = ChatEvent::fromMap(row);
    Latest<Rsvp> answers(service().rsvpsStream(chat));
    // The first list has to be in before any answer is given, because the later waits dereference
    // `answers.value` without checking it.
    ASSERT_TRUE(testing_support::waitUntil([&] { return answers.value.has_value(); }));

    // Gives count and statuses in one string, such as "1:maybe". Over no rows string_agg is null,
    // and coalesce turns that into "0:".
    const QString count = QStringLiteral(
                              "select count(*) || ':' || coalesce(string_agg(status, ','), '') from "
                              "event_rsvps where event_id = '%1'")
                              .arg(event.id());
    run(service().rsvp(event, QStringLiteral("going")));
    // The second answer replaces the first. If answers piled up, the count below would read 2.
    run(service().rsvp(event, QStringLiteral("maybe")));
    EXPECT_EQ(sql(count), QStringLiteral("1:maybe"));
    ASSERT_TRUE(testing_support::waitUntil([&] {
        return answers.value->size() == 1 && answers.value->first().status() == QLatin1String("maybe");
    }));
    // No status means the answer is withdrawn: the row goes away and is not kept with an empty
    // status.
    run(service().rsvp(event, std::nullopt));
    EXPECT_EQ(sql(count), QStringLiteral("0:"));
    ASSERT_TRUE(testing_support::waitUntil([&] { return answers.value->isEmpty(); }));

    Latest<ChatEvent> events(service().eventsStream(chat));
    run(service().cancelEvent(event.id()));
    // Cancelling marks the event and keeps it in the list with its title, so the wait is for one
    // cancelled event and not for an empty list.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return events.value && events.value->size() == 1 && events.value->first().cancelled(); }));
    EXPECT_EQ(events.value->first().title(), QStringLiteral("Partido"));
}

TEST_F(EventsTest, ReminderNotesAreCutSealedForTheSavedNotesAndOpenedAgain) {
    openKeys();
    // Opened for its effect alone: the notes are sealed for this chat, so it has to exist before
    // the first reminder is added.
    savedChat();
    const QString chat = plainChat();
    // As right after start: no chat list loaded yet.
    service().chatCache.clear();
    const QDateTime base = QDateTime::currentDateTime().addDays(1);
    // `hours` sets the due time apart from the order of insertion. The rows go in as 2, 3 and 1
    // hours, so a list in insertion order would fail the checks below.
    struct Case {
        QString note;
        QString stored;
        int hours;
    };
    // One character over the limit. 481 characters are cut to 480 plus the ellipsis, while the
    // note of exactly 480 stays whole.
    const QString long481(481, QLatin1Char('a'));
    const Case cases[] = {
        {long481, QString(480, QLatin1Char('a')) + QStringLiteral("…"), 2},
        {QString(480, QLatin1Char('b')), QString(480, QLatin1Char('b')), 3},
        {QString(), QString(), 1},
    };
    for (const Case& c : cases)
        run(service().addReminder(base.addSecs(c.hours * 3600), chat, std::nullopt, c.note));

    // The filter counts the sealed rows with a blank note column, next to the count of all rows.
    // "3/3" shows that the empty note is sealed as well.
    EXPECT_EQ(sql(QStringLiteral(
                      "select count(*) filter (where note = '' and cipher like 'l1:%') || '/' || count(*) "
                      "from reminders where chat_id = '%1'")
                      .arg(chat)),
              QStringLiteral("3/3"));
    const QList<Reminder> listed = run(service().reminders(chat));
    ASSERT_EQ(listed.size(), 3);
    // Latest first.
    EXPECT_EQ(listed[0].note(), cases[1].stored);
    // Due 3, 2 and 1 hours after the base, the cases come back in the order 1, 0, 2.
    EXPECT_EQ(listed[1].note(), cases[0].stored);
    EXPECT_EQ(listed[2].note(), QString());

    // The earliest reminder is the one due after 1 hour, which is the case with the empty note.
    const QString emptyCipher =
        sql(QStringLiteral("select cipher from reminders where chat_id = '%1' order by remind_at limit 1")
                .arg(chat));
    const auto opened = run(E2eeService::instance().decryptForMe(emptyCipher));
    ASSERT_TRUE(opened.has_value());
    // The sealed payload holds two texts: `t` is the line to show on delivery, with a general
    // wording when there is no note, and `note` is the user's own text, here still empty.
    EXPECT_EQ(opened->value(QLatin1String("t")).toString(), QStringLiteral("⏰ Recordatorio"));
    EXPECT_EQ(opened->value(QLatin1String("note")).toString(), QString());

    // A cipher that does not open is listed with an empty note; deleting removes the row.
    serviceSql(QStringLiteral("insert into reminders (user_id, chat_id, remind_at, note, cipher) values "
                              "('%1', '%2', now() + interval '9 days', '', 'l1:AAAA')")
                   .arg(me.id, chat));
    const QList<Reminder> withBroken = run(service().reminders(chat));
    ASSERT_EQ(withBroken.size(), 4);
    // Due in 9 days, the broken row is the latest and so comes first. It can still be deleted, as
    // that needs only its id.
    EXPECT_EQ(withBroken[0].note(), QString());
    run(service().deleteReminder(withBroken[0].id()));
    EXPECT_EQ(run(service().reminders(chat)).size(), 3);
}

TEST_F(EventsTest, ANoteAboutAnEncryptedChatIsRefusedWhenItCannotBeSealed) {
    // Another device holds the keys: the saved notes cannot be sealed for here.
    serviceSql(
        QStringLiteral("insert into signal_identities (user_id, registration_id, identity_key, "
                       "signed_prekey_id, signed_prekey, signed_prekey_sig) values ('%1', 7, 'otra', 1, 'x', "
                       "'y')")
            .arg(me.id));
    openKeys();
    // The rest of the test rests on this device not owning the identity, so the test stops here if
    // the planted row had no effect.
    ASSERT_EQ(E2eeService::instance().ownership.value(), false);
    savedChat();
    // A group with no other members is enough, since only the chat's e2ee flag matters here. The
    // service role sets that flag just below.
    const QString sealedChat =
        rpcText(QStringLiteral("create_chat"), {{QStringLiteral("p_kind"), QStringLiteral("group")},
                                                {QStringLiteral("p_title"), QStringLiteral("Equipo")},
                                                {QStringLiteral("p_members"), QJsonArray()}});
    serviceSql(QStringLiteral("update chats set e2ee = true where id = '%1'").arg(sealedChat));
    const QString plain = plainChat();
    const QDateTime when = QDateTime::currentDateTime().addDays(1);

    struct Case {
        QString chat;
        QString note;
        bool refused;
    };
    // A refusal needs both a chat that is encrypted and a note with text in it. An empty note
    // gives nothing away, and in a plain chat the note may be stored in clear.
    const Case cases[] = {
        {sealedChat, QStringLiteral("clave del banco"), true},
        {sealedChat, QString(), false},
        {plain, QStringLiteral("comprar pan"), false},
    };
    for (const Case& c : cases) {
        const auto failure =
            backend_fixture::errorOf<UserError>(service().addReminder(when, c.chat, std::nullopt, c.note));
        EXPECT_EQ(failure.has_value(), c.refused) << c.note.toStdString();
        if (failure) {
            EXPECT_EQ(failure->sentence(), ChatService::kReminderNotSealedSentence);
        }
    }
    // The one row is the reminder with the empty note. The refused call left none behind, not even
    // one without its text.
    EXPECT_EQ(sql(QStringLiteral("select count(*) from reminders where chat_id = '%1'").arg(sealedChat)),
              QStringLiteral("1"));
    // With no keys to seal for, the note of the plain chat is kept readable in its column.
    EXPECT_EQ(sql(QStringLiteral("select note from reminders where chat_id = '%1'").arg(plain)),
              QStringLiteral("comprar pan"));
    // The backend refuses such a note too, from any client.
    const QJsonObject raw{{QStringLiteral("chat_id"), sealedChat},
                          {QStringLiteral("remind_at"), when.toUTC().toString(Qt::ISODate)},
                          {QStringLiteral("note"), QStringLiteral("clave del banco")}};
    // Goes straight to the table, past the service and its own check, so the failure can only come
    // from the backend.
    EXPECT_TRUE(backend_fixture::failureOf(
        BackendClient::instance().from(QStringLiteral("reminders")).insert(raw).execute()));
    // Nothing of the refused note reached the backend.
    EXPECT_EQ(sql(QStringLiteral("select count(*) from reminders where note like '%banco%'")),
              QStringLiteral("0"));
}

TEST_F(EventsTest, ADueReminderArrivesSealedInTheSavedNotes) {
    openKeys();
    const QString saved = savedChat();
    const QString chat = plainChat();
    // Due one second ahead, so the next run of the delivery job after that picks it up.
    run(service().addReminder(QDateTime::currentDateTime().addSecs(1), chat, std::nullopt,
                              QStringLiteral("Llamar a Ana")));
    // Has to be read straight away: the job deletes the row once it delivers, and the cipher is
    // needed for the comparison below.
    const QString cipher = sql(QStringLiteral("select cipher from reminders where chat_id = '%1'").arg(chat));
    ASSERT_TRUE(cipher.startsWith(QLatin1String("l1:")));

    std::optional<QJsonObject> notice;
    ASSERT_TRUE(eventually([&] {
        const QJsonArray rows = run(BackendClient::instance()
                                        .from(QStringLiteral("messages"))
                                        .select(QStringLiteral("*"))
                                        .eq(QStringLiteral("chat_id"), saved)
                                        .execute());
        // Other messages may sit in the saved notes, so the delivered one is found by the reminder
        // mark in its meta.
        for (const QJsonValue& r : rows)
            if (r[QLatin1String("meta")][QLatin1String("reminder")].toBool()) notice = r.toObject();
        return notice.has_value();
    }));
    // The backend moves the cipher over unchanged. It never needs the text, which is why the note
    // is sealed for the saved notes when it is added.
    EXPECT_EQ(notice->value(QLatin1String("cipher")).toString(), cipher);
    EXPECT_TRUE(notice->value(QLatin1String("body")).isNull());
    EXPECT_EQ(notice->value(QLatin1String("sender_id")).toString(), me.id);
    // The notice lies in the saved notes, and its clear meta keeps the id of the chat the reminder
    // was about.
    EXPECT_EQ(notice->value(QLatin1String("meta"))[QLatin1String("chat_id")].toString(), chat);
    const std::optional<ChatSummary> summary = run(service().chat(saved));
    ASSERT_TRUE(summary.has_value());
    const auto payload = run(E2eeService::instance().decryptPayload(*summary, Message::fromMap(*notice)));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->value(QLatin1String("t")).toString(), QStringLiteral("⏰ Llamar a Ana"));
    // Delivery removes the reminder, so a later run of the job has nothing to send twice.
    EXPECT_EQ(sql(QStringLiteral("select count(*) from reminders where chat_id = '%1'").arg(chat)),
              QStringLiteral("0"));
}

TEST_F(EventsTest, ScheduledMessagesAreListedLatestFirstAndSealedOnesOnlyHere) {
    openKeys();
    const QString plain = plainChat();
    const QDateTime later = QDateTime::currentDateTime().addDays(3);
    // Scheduled from the earlier to the later time, the reverse of the order in which they must be
    // listed.
    run(service().scheduleText(plain, QStringLiteral("primero"), later));
    run(service().scheduleText(plain, QStringLiteral("segundo"), later.addDays(1)));
    const QList<ScheduledMessage> plainList = run(service().scheduled(plain));
    ASSERT_EQ(plainList.size(), 2);
    EXPECT_EQ(plainList[0].body(), QStringLiteral("segundo"));
    EXPECT_EQ(plainList[1].body(), QStringLiteral("primero"));
    EXPECT_EQ(sql(QStringLiteral(
                      "select count(*) from scheduled_messages where chat_id = '%1' and reply_to is null")
                      .arg(plain)),
              QStringLiteral("2"));

    const QString saved = savedChat();
    run(service().scheduleText(saved, QStringLiteral("nota para luego"), later));
    // A sealed row this device did not schedule.
    serviceSql(QStringLiteral("insert into scheduled_messages (chat_id, sender_id, cipher, send_at) values "
                              "('%1', '%2', 'l1:AAAA', now() + interval '9 days')")
                   .arg(saved, me.id));
    // Both rows have a null body: the one scheduled through the service was sealed, just like the
    // one inserted by hand.
    EXPECT_EQ(
        sql(QStringLiteral("select count(*) from scheduled_messages where chat_id = '%1' and body is null")
                .arg(saved)),
        QStringLiteral("2"));
    const QList<ScheduledMessage> sealedList = run(service().scheduled(saved));
    ASSERT_EQ(sealedList.size(), 2);
    // The foreign row is due in 9 days against 3, so it comes first. Its text cannot be opened
    // here and a fixed wording takes its place.
    EXPECT_EQ(sealedList[0].body(), ChatService::kSealedScheduledText);
    EXPECT_EQ(sealedList[1].body(), QStringLiteral("nota para luego"));

    // A row whose text cannot be read can still be cancelled, because only its id is used.
    run(service().cancelScheduled(sealedList[0].id()));
    EXPECT_EQ(run(service().scheduled(saved)).size(), 1);
}

TEST_F(EventsTest, AScheduledMessageArrivesAtItsTimeAtTheOtherDevice) {
    PeerProcess ana;
    const QString anaId = ana.signUp(QStringLiteral("Ana"));
    openKeys();
    const QString chat = run(service().openDirect(anaId));
    // Six seconds leave room to check that nothing has arrived yet before the job may deliver.
    const QDateTime sendAt = QDateTime::currentDateTime().addSecs(6);
    run(service().scheduleText(chat, QStringLiteral("feliz cumpleaños"), sendAt));
    // The scheduled row's id becomes the id of the delivered message. The lookups at the peer, in
    // `messages` and in the cache below all rely on that.
    const QString id =
        sql(QStringLiteral("select id from scheduled_messages where chat_id = '%1'").arg(chat));
    ASSERT_FALSE(id.isEmpty());
    EXPECT_TRUE(ana.open(chat).isEmpty()) << "nothing arrives before its time";

    ASSERT_TRUE(eventually([&] { return ana.open(chat).value(id) == QStringLiteral("feliz cumpleaños"); }));
    EXPECT_EQ(sql(QStringLiteral("select count(*) from scheduled_messages where chat_id = '%1'").arg(chat)),
              QStringLiteral("0"));
    // Delivered at its time, not before.
    EXPECT_EQ(sql(QStringLiteral("select created_at >= '%1'::timestamptz from messages where id = '%2'")
                      .arg(sendAt.toUTC().toString(Qt::ISODateWithMs), id)),
              QStringLiteral("t"));
    // The sender reads its own delivered message from the text it scheduled.
    EXPECT_EQ(E2eeService::instance().cached(id)->value(QLatin1String("t")).toString(),
              QStringLiteral("feliz cumpleaños"));
}

TEST_F(EventsTest, ASealedEventOpensAtTheOtherDevice) {
    PeerProcess ana;
    const QString anaId = ana.signUp(QStringLiteral("Ana"));
    openKeys();
    const QString chat = run(service().openDirect(anaId));
    const QDateTime start = QDateTime::currentDateTime().addDays(1);
    run(service().createEvent(chat, QStringLiteral("Cine"), start, start.addSecs(7200),
                              QStringLiteral("Centro"), QString(), false, false));
    const QString eventId = sql(QStringLiteral("select id from events where chat_id = '%1'").arg(chat));
    // The peer runs as a process of its own and answers with JSON text, so what it lists was
    // opened with its keys and not with this process's cache.
    const QJsonArray seen =
        QJsonDocument::fromJson(ana.must(QStringLiteral("events ") + chat).toUtf8()).array();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0][QLatin1String("id")].toString(), eventId);
    EXPECT_EQ(seen[0][QLatin1String("title")].toString(), QStringLiteral("Cine"));
    // The card of the event opens there too.
    const QString messageId =
        sql(QStringLiteral("select message_id from events where id = '%1'").arg(eventId));
    // The peer's result maps message ids to texts, and for an event the text is its title.
    EXPECT_EQ(ana.open(chat).value(messageId), QStringLiteral("Cine"));
}

}  // namespace
