// The chat-level and date flows carried through to the local backend: what each choice writes.
#include <QDesktopServices>
#include <QTest>
#include <QVBoxLayout>

#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "app/widgets/flows/chat_flows.h"
#include "app/widgets/flows/date_flows.h"
#include "app/widgets/flows/request_panel.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/overlay_route.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "platform/async/detached.h"
#include "tests/app/screens/screen_window.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/support/accessible_finder.h"

using namespace chat_fixture;
using testing_support::AccessibleFinder;
using testing_support::waitUntil;

namespace {

// Waits for a flow and stores its answer through the pointer. The optional stays empty while the
// flow is open, which is what the tests poll, so it must outlive the flow.
QCoro::Task<> keep(QCoro::Task<bool> flow, std::optional<bool>* out) {
    *out = co_await flow;
}

QString sql(const QString& statement) {
    return serviceSql(statement).trimmed();
}

class FlowsBackendTest : public ChatServiceTest {
protected:
    // The base fixture may skip the test. Returning then leaves both users at their defaults and
    // avoids signing anyone up.
    void SetUp() override {
        ChatServiceTest::SetUp();
        if (IsSkipped()) return;
        other = backend_fixture::signedUpClient(QStringLiteral("Lucía"));
        me = signUp(QStringLiteral("Yo"));
    }

    // A chat of mine as the list shows it now.
    ChatSummary summaryOf(const QString& chatId) {
        // Reloads the list before reading the cache, so the summary carries what a flow has just
        // written. A chat missing from the list fails the test but still gives a summary holding
        // only its id, so no null pointer is followed.
        run(service().myChats());
        const ChatSummary* s = service().chatCache.find(chatId);
        EXPECT_NE(s, nullptr);
        return s ? *s : ChatSummary::fromMap({{QStringLiteral("id"), chatId}});
    }
    QString direct(const QString& otherId) {
        return run(BackendClient::instance().rpc(QStringLiteral("get_or_create_direct_chat"),
                                                 {{QStringLiteral("other"), otherId}}))
            .toString();
    }
    bool overlayShown() { return qobject_cast<OverlayRoute*>(nav->top()) != nullptr; }
    // Looks at the topmost route anew on each poll, so a sheet that opens during the wait is found
    // too. Gives false if the button never appears.
    bool press(const QString& name) {
        if (!waitUntil(
                [&] { return AccessibleFinder(nav->top()).find(QAccessible::Button, name) != nullptr; }))
            return false;
        return AccessibleFinder::press(AccessibleFinder(nav->top()).find(QAccessible::Button, name));
    }
    // Takes the optional by reference because the flow fills it during the wait. After a timeout
    // it is returned still empty, so comparing it with true or false fails without reading a
    // missing value.
    std::optional<bool> await(std::optional<bool>& result) {
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        return result;
    }
    // Reads the stored mute as the flag, a bar and the whole hours left, or a dash when no end is
    // set. Rounding down means that a mute of 8 hours read a moment later gives "false|7h", and a
    // week of 168 hours gives 167h.
    QString mute(const QString& chat) {
        return sql(
            QStringLiteral(
                "select muted || '|' || coalesce(floor(extract(epoch from muted_until - now()) / 3600) "
                "|| 'h', '-') from chat_members where chat_id = '%1' and user_id = '%2'")
                .arg(chat, me.id));
    }

    // Must stay declared before the four members below, which are initialised from it in
    // declaration order.
    ScreenWindow screen{QSize(480, 760)};
    QWidget& window = screen.window;
    Navigator* nav = screen.nav;
    SnackBarHost* host = screen.host;
    Route* home = screen.home;
    backend_fixture::Client other;
    User me;
};

// Each round mutes and then unmutes the same chat, so the next one starts unmuted and gets the
// sheet again.
TEST_F(FlowsBackendTest, MuteChoicesAndATimedMuteCountedOnlyWhileItLasts) {
    const QString chat = direct(other.id());
    struct Case {
        const char* choice;
        const char* stored;
        const char* label;
    };
    const Case cases[] = {
        {"1 semana", "false|167h", "Silenciado hasta "},
        {"8 horas", "false|7h", "Silenciado hasta "},
        {"Siempre", "true|-", "Silenciado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        std::optional<bool> result;
        // The summary is fetched anew for each launch, since the second launch below has to see
        // the mute that this one wrote.
        launchDetached(keep(muteFlow(home, summaryOf(chat)), &result));
        ASSERT_TRUE(press(QString::fromUtf8(c.choice)));
        EXPECT_EQ(await(result), true);
        EXPECT_EQ(mute(chat), QString::fromLatin1(c.stored));
        EXPECT_TRUE(mutedLabel(summaryOf(chat)).startsWith(QString::fromUtf8(c.label)));

        // Muted now: the flow unmutes at once, without a sheet.
        result.reset();
        // The sheet may still be closing when the answer arrives. Without this wait it would be
        // mistaken for one opened by the next flow.
        ASSERT_TRUE(waitUntil([&] { return !overlayShown(); }));
        launchDetached(keep(muteFlow(home, summaryOf(chat)), &result));
        EXPECT_FALSE(overlayShown());
        EXPECT_EQ(await(result), true);
        EXPECT_EQ(mute(chat), QStringLiteral("false|-"));
        EXPECT_EQ(mutedLabel(summaryOf(chat)), QStringLiteral("Notificaciones activadas"));
    }

    // A mute whose end has passed is no mute: the flow asks again.
    serviceSql(
        QStringLiteral("update chat_members set muted = false, muted_until = now() - interval '1 minute' "
                       "where chat_id = '%1' and user_id = '%2'")
            .arg(chat, me.id));
    // The lapsed end is still present in the summary, so the label and the flow cannot go by its
    // presence alone; they have to compare it with the current time.
    const ChatSummary expired = summaryOf(chat);
    ASSERT_TRUE(expired.mutedUntil().has_value());
    EXPECT_EQ(mutedLabel(expired), QStringLiteral("Notificaciones activadas"));
    std::optional<bool> result;
    launchDetached(keep(muteFlow(home, expired), &result));
    EXPECT_TRUE(overlayShown());
    nav->maybePop();
    EXPECT_EQ(await(result), false);
}

// Covers two outcomes of one flow: a direct chat deleted for both people, and the notes, which are
// a chat with oneself, emptied.
TEST_F(FlowsBackendTest, DeletingForBothAndEmptyingTheNotes) {
    const QString chat = direct(other.id());
    std::optional<bool> result;
    launchDetached(keep(deleteChatFlow(home, summaryOf(chat)), &result));
    ASSERT_TRUE(AccessibleFinder::press(
        AccessibleFinder(nav->top())
            .find(QAccessible::CheckBox, QStringLiteral("Borrar también para Lucía"))));
    ASSERT_TRUE(press(QStringLiteral("Borrar")));
    EXPECT_EQ(await(result), true);
    EXPECT_EQ(host->currentText(), QStringLiteral("Chat borrado"));
    // Counts the rows of both members, so zero shows that the other person's membership went as
    // well as mine.
    EXPECT_EQ(sql(QStringLiteral("select count(*) from chat_members where chat_id = '%1'").arg(chat)),
              QStringLiteral("0"));

    const QString notes = direct(me.id);
    serviceSql(QStringLiteral("insert into messages (chat_id, sender_id, body) values ('%1', '%2', 'nota')")
                   .arg(notes, me.id));
    result.reset();
    ASSERT_TRUE(waitUntil([&] { return !overlayShown(); }));
    launchDetached(keep(deleteChatFlow(home, summaryOf(notes)), &result));
    ASSERT_TRUE(press(QStringLiteral("Vaciar")));
    EXPECT_EQ(await(result), true);
    // The bar may still show the message of the first deletion, so the new text is polled for.
    EXPECT_TRUE(waitUntil([&] { return host->currentText() == QStringLiteral("Notas vaciadas"); }));
}

TEST_F(FlowsBackendTest, AChosenReminderIsStoredFromTheMomentTheSheetWasBuilt) {
    run(E2eeService::instance().ensureIdentity());
    direct(me.id);  // the saved notes, where the notice will arrive
    const QString chat = direct(other.id());
    // This time and the one taken after the launch enclose the moment the sheet is built. A
    // reminder counted from the later button press could fall outside them.
    const QDateTime before = service().clock->now();
    std::optional<bool> result;
    launchDetached(
        keep(reminderFlow(home, chat, std::nullopt, QStringLiteral("Mensaje de un chat secreto")), &result));
    const QDateTime after = service().clock->now();
    ASSERT_TRUE(press(QStringLiteral("En 20 minutos")));
    EXPECT_EQ(await(result), true);
    // Both days are accepted because 20 minutes after 23:50 is 00:10 of the next day.
    EXPECT_TRUE(waitUntil([&] {
        return host->currentText().startsWith(QStringLiteral("Te lo recordaré hoy a las ")) ||
               host->currentText().startsWith(QStringLiteral("Te lo recordaré mañana a las "));
    })) << host->currentText().toStdString();
    const QList<Reminder> stored = run(service().reminders(chat));
    ASSERT_EQ(stored.size(), 1);
    // 20 minutes are 1200 seconds, with a millisecond of slack at each end for rounding. If the
    // sheet is built between 10:00:00.000 and 10:00:00.050, the reminder must lie between
    // 10:19:59.999 and 10:20:00.051.
    EXPECT_GE(stored[0].remindAt(), before.addSecs(1200).addMSecs(-1));
    EXPECT_LE(stored[0].remindAt(), after.addSecs(1200).addMSecs(1));
    // Read through the service the note is plain text again, while the query below looks at the
    // column itself.
    EXPECT_EQ(stored[0].note(), QStringLiteral("Mensaje de un chat secreto"));
    EXPECT_EQ(sql(QStringLiteral("select note from reminders where chat_id = '%1'").arg(chat)), QString())
        << "the note travels sealed";
}

TEST_F(FlowsBackendTest, AcceptingARequestFromTheRequestPanel) {
    // The other user opens the chat here, unlike in direct(), so that it reaches me as a request.
    const QString chat = run(other.backend->rpc(QStringLiteral("get_or_create_direct_chat"),
                                                {{QStringLiteral("other"), me.id}}))
                             .toString();
    int accepted = 0;
    auto* panel = new RequestPanel(
        summaryOf(chat), [&] { ++accepted; }, {}, home);
    panel->show();
    ASSERT_TRUE(AccessibleFinder::press(
        AccessibleFinder(panel).find(QAccessible::Button, QStringLiteral("Aceptar"))));
    // The row is read straight after this callback, so the panel may call it only once the
    // acceptance has been written.
    ASSERT_TRUE(waitUntil([&] { return accepted == 1; }));
    EXPECT_FALSE(panel->busy());
    EXPECT_EQ(sql(QStringLiteral("select status from chat_members where chat_id = '%1' and user_id = '%2'")
                      .arg(chat, me.id)),
              QStringLiteral("accepted"));
}

}  // namespace
