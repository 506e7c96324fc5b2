// The chat-level and date flows as a user meets them: their sheets and dialogs found by accessible
// names. Nobody is signed in here, so every request the flows make fails; the flows that succeed
// against the backend are in flows_backend_test.cpp. Pictures of every sheet and dialog, light and
// dark, go to VELKARO_GALLERY_DIR when it is set.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/models/chat_summary.h"
#include "app/services/chat_service.h"
#include "app/theme.h"
#include "app/widgets/flows/chat_flows.h"
#include "app/widgets/flows/date_flows.h"
#include "app/widgets/flows/request_panel.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/overlay_route.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "platform/async/detached.h"
#include "tests/app/screens/screen_window.h"
#include "tests/support/accessible_finder.h"
#include "tests/support/test_support.h"

using testing_support::AccessibleFinder;
using testing_support::waitUntil;

// Receives what the flows hand to the system's URL handler.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Called by its name, which SetUp passes as a string. Renaming only the slot would still
    // compile, but links would no longer arrive here.
    void open(const QUrl& url) { urls.append(url); }
};

namespace {

// Builds a chat without a backend from the four fields given here; every chat has the same id. The
// title is read as UTF-8 because it may hold accents, while kind and role are plain ASCII.
ChatSummary summary(const char* kind, const char* role = "member", const char* title = "Lucía") {
    return ChatSummary::fromMap(
        {{QStringLiteral("id"), QStringLiteral("00000000-0000-0000-0000-000000000001")},
         {QStringLiteral("kind"), QString::fromLatin1(kind)},
         {QStringLiteral("role"), QString::fromLatin1(role)},
         {QStringLiteral("title"), QString::fromUtf8(title)}});
}

// Stores the flow's answer when it ends. An empty optional therefore means that the flow is still
// running, and false that it ended without doing its work.
QCoro::Task<> keep(QCoro::Task<bool> flow, std::optional<bool>* out) {
    *out = co_await flow;
}

// The two optionals say different things: the outer one is empty while the picker is open, and the
// inner one is empty when the picker closed without a time.
QCoro::Task<> keepPick(QCoro::Task<std::optional<QDateTime>> flow,
                       std::optional<std::optional<QDateTime>>* out) {
    *out = co_await flow;
}

// For flows that return nothing: the flag is the only sign that they have ended.
QCoro::Task<> finish(QCoro::Task<> flow, bool* done) {
    co_await flow;
    *done = true;
}

class FlowsTest : public ::testing::Test {
protected:
    // Sends both web schemes to the recorder, so no browser opens during the tests and the exact
    // address can be checked.
    void SetUp() override {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &opened, "open");
    }
    // The handlers belong to the whole process and point at this fixture's recorder, so they are
    // removed before it is destroyed.
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    AccessibleFinder finder() { return AccessibleFinder(&window); }
    // On the topmost route only: one that is closing may still hold a button of the same name.
    QAccessibleInterface* button(const QString& name) {
        return AccessibleFinder(nav->top()).find(QAccessible::Button, name);
    }
    // Does not wait for the button, so the sheet has to be on top already. After a step that opens
    // its route later, the tests wait for the new title first.
    bool press(const QString& name) { return AccessibleFinder::press(button(name)); }
    // The names of the buttons of the topmost sheet or dialog, in reading order.
    QStringList buttonsOnTop() {
        QStringList out;
        for (auto* b : AccessibleFinder(nav->top()).findAll(QAccessible::Button))
            out << AccessibleFinder::name(b);
        return out;
    }
    // The home screen is a route too, so the type of the topmost route tells whether a sheet or
    // dialog covers it.
    bool overlayShown() { return qobject_cast<OverlayRoute*>(nav->top()) != nullptr; }
    // Needs the whole text of a label to match. Visibility is judged relative to the route, so a
    // label hidden inside it does not count.
    bool textShown(const QString& text) {
        for (auto* label : nav->top()->findChildren<QLabel*>())
            if (label->text() == text && label->isVisibleTo(nav->top())) return true;
        return false;
    }

    // Declared first because the pointers and the reference below are initialised from it.
    ScreenWindow screen{QSize(480, 760)};
    QWidget& window = screen.window;
    Navigator* nav = screen.nav;
    SnackBarHost* host = screen.host;
    Route* home = screen.home;
    OpenedUrls opened;
};

// A dismissal and a failed write both answer false. The snack bar tells them apart: it stays empty
// after the first and shows a message after the second.
TEST_F(FlowsTest, MuteSheetOffersItsDurationsAndADismissChangesNothing) {
    std::optional<bool> result;
    launchDetached(keep(muteFlow(home, summary("group")), &result));
    ASSERT_TRUE(overlayShown());
    EXPECT_EQ(nav->top()->accessibleName(), QStringLiteral("Silenciar notificaciones"));
    EXPECT_EQ(buttonsOnTop(), (QStringList{QStringLiteral("1 hora"), QStringLiteral("8 horas"),
                                           QStringLiteral("1 semana"), QStringLiteral("Siempre")}));
    EXPECT_TRUE(textShown(QStringLiteral("Las menciones (@tú) te seguirán avisando.")));
    nav->maybePop();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_TRUE(host->currentText().isEmpty());
    // Waits until the first sheet is gone, so that the button pressed next belongs to the second
    // one.
    ASSERT_TRUE(waitUntil([&] { return !overlayShown(); }));

    // A chosen duration whose write fails reports the error and answers false.
    result.reset();
    launchDetached(keep(muteFlow(home, summary("group")), &result));
    ASSERT_TRUE(press(QStringLiteral("8 horas")));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_FALSE(host->currentText().isEmpty());
}

// Runs the dialog through the kinds and roles that change its wording, and cancels it each time so
// that no case reaches the backend.
TEST_F(FlowsTest, DeleteDialogFollowsTheKindAndTheRole) {
    struct Case {
        const char* name;
        ChatSummary chat;
        QString title;
        QString message;
        QStringList buttons;
        bool checkBox;
    };
    // The check box is expected only where there is one other person, in direct and secret chats.
    // Only the group's owner gets a third button, which deletes it for everyone; an admin can just
    // leave, like a plain member.
    const Case cases[] = {
        {"direct",
         summary("direct"),
         QStringLiteral("Borrar chat"),
         QStringLiteral("Se borrarán los mensajes de este chat. Si Lucía vuelve a escribirte, el chat "
                        "aparecerá de nuevo "
                        "vacío."),
         {QStringLiteral("Cancelar"), QStringLiteral("Borrar")},
         true},
        {"secret",
         summary("secret"),
         QStringLiteral("Borrar chat"),
         QStringLiteral("Se borrará este chat secreto de tu lista. Si Lucía vuelve a escribirte, aparecerá "
                        "de nuevo vacío."),
         {QStringLiteral("Cancelar"), QStringLiteral("Borrar")},
         true},
        {"saved",
         summary("saved", "owner", "Notas"),
         QStringLiteral("Vaciar Notas"),
         QStringLiteral("Se borrarán todas tus notas."),
         {QStringLiteral("Cancelar"), QStringLiteral("Vaciar")},
         false},
        {"channel member",
         summary("channel", "member", "Noticias"),
         QStringLiteral("Borrar Noticias"),
         QStringLiteral("Saldrás del canal y desaparecerá de tu lista."),
         {QStringLiteral("Cancelar"), QStringLiteral("Salir")},
         false},
        {"group owner",
         summary("group", "owner", "Viaje"),
         QStringLiteral("Borrar Viaje"),
         QStringLiteral(
             "Puedes salir del grupo (otro miembro pasará a ser el creador) o eliminarlo para todos."),
         {QStringLiteral("Cancelar"), QStringLiteral("Salir"), QStringLiteral("Eliminar para todos")},
         false},
        {"group admin",
         summary("group", "admin", "Viaje"),
         QStringLiteral("Borrar Viaje"),
         QStringLiteral("Saldrás del grupo y desaparecerá de tu lista."),
         {QStringLiteral("Cancelar"), QStringLiteral("Salir")},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<bool> result;
        launchDetached(keep(deleteChatFlow(home, c.chat), &result));
        ASSERT_TRUE(overlayShown());
        EXPECT_EQ(nav->top()->accessibleName(), c.title);
        EXPECT_EQ(nav->top()->accessibleDescription(), c.message);
        EXPECT_EQ(buttonsOnTop(), c.buttons);
        // The name is built from the title of each case, so for a group this looks for "Borrar
        // también para Viaje" and must find nothing.
        auto* box = AccessibleFinder(nav->top())
                        .find(QAccessible::CheckBox, QStringLiteral("Borrar también para ") + c.chat.title());
        EXPECT_EQ(box != nullptr, c.checkBox);
        // Deleting for the other person as well has to be chosen, so the box starts unchecked.
        if (box) {
            EXPECT_FALSE(AccessibleFinder::checked(box));
        }
        // Goes through the widgets and not the accessible tree, because the danger mark is a
        // property of the widget. Each button other than the cancelling one must carry it.
        for (auto* b : nav->top()->findChildren<Button*>())
            if (b->text() != QLatin1String("Cancelar")) {
                EXPECT_TRUE(b->property("danger").toBool()) << b->text().toStdString();
            }
        ASSERT_TRUE(press(QStringLiteral("Cancelar")));
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(*result);
        EXPECT_TRUE(host->currentText().isEmpty()) << "nothing was asked of the backend";
    }
}

// Checks three things for each link: whether a dialog comes first, which host it names and what
// finally reaches the system.
TEST_F(FlowsTest, LinksOpenOnlyAsWebAddressesAndAStrangersLinkIsShownFirst) {
    struct Case {
        const char* link;
        bool fromStranger;
        const char* answer;  // the dialog's button to press; null when no dialog may appear
        const char* host;    // the host line the dialog shows
        const char* opens;   // what reaches the system handler, or null
    };
    const Case cases[] = {
        {"https://ejemplo.es/a?b=1", false, nullptr, nullptr, "https://ejemplo.es/a?b=1"},
        {"http://ejemplo.es", false, nullptr, nullptr, "http://ejemplo.es"},
        {"www.ejemplo.es/x", false, nullptr, nullptr, "https://www.ejemplo.es/x"},
        {"https://ejemplo.es/a", true, "Abrir", "ejemplo.es", "https://ejemplo.es/a"},
        {"https://ejemplo.es/a", true, "Cancelar", "ejemplo.es", nullptr},
        {"https://аpple.com/login", true, "Abrir", "аpple.com (xn--pple-43d.com)",
         "https://xn--pple-43d.com/login"},
        {"https://xn--pple-43d.com/", true, "Cancelar", "аpple.com (xn--pple-43d.com)", nullptr},
        {"javascript:alert(1)", true, nullptr, nullptr, nullptr},
        {"file:///etc/passwd", false, nullptr, nullptr, nullptr},
        {"mailto:ana@ejemplo.es", false, nullptr, nullptr, nullptr},
        {"esto no es un enlace", true, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // The recorder is shared by the cases, so an address left from the previous one would
        // spoil the count.
        opened.urls.clear();
        bool done = false;
        launchDetached(finish(openLinkSafely(home, QString::fromUtf8(c.link), c.fromStranger), &done));
        // A null answer covers both links opened at once and links refused outright; the opens
        // column tells which of the two is expected.
        if (c.answer) {
            ASSERT_TRUE(overlayShown());
            EXPECT_EQ(nav->top()->accessibleName(), QStringLiteral("¿Abrir este enlace?"));
            EXPECT_NE(AccessibleFinder(nav->top()).find(QAccessible::StaticText, QString::fromUtf8(c.host)),
                      nullptr);
            ASSERT_TRUE(press(QString::fromUtf8(c.answer)));
        } else {
            EXPECT_FALSE(overlayShown());
        }
        // The flow must end in every case, also when it refuses the link or the dialog is
        // cancelled.
        ASSERT_TRUE(waitUntil([&] { return done; }));
        if (c.opens) {
            ASSERT_EQ(opened.urls.size(), 1);
            // The fully encoded form writes the host in ASCII, so the look-alike is compared by
            // its xn-- name, which cannot be confused with the Latin one.
            EXPECT_EQ(opened.urls.first().toString(QUrl::FullyEncoded), QString::fromUtf8(c.opens));
        } else {
            EXPECT_TRUE(opened.urls.isEmpty());
        }
    }
}

// Neither a cancelled block nor a failed accept settles the request, so the panel has to stay
// usable and call neither callback.
TEST_F(FlowsTest, RequestPanelAsksBeforeBlockingAndKeepsItselfOnAFailedAccept) {
    int accepted = 0;
    int declined = 0;
    auto* panel = new RequestPanel(
        summary("direct", "member", "Pedro"), [&] { ++accepted; }, [&] { ++declined; }, home);
    panel->resize(480, 160);
    panel->show();
    // Searches inside the panel only, which keeps its buttons apart from those of the dialog that
    // blocking opens.
    AccessibleFinder inPanel(panel);
    EXPECT_NE(inPanel.find(QAccessible::StaticText, QStringLiteral("Pedro quiere enviarte mensajes")),
              nullptr);
    for (const char* name : {"Bloquear", "Rechazar", "Aceptar"}) {
        ASSERT_NE(inPanel.find(QAccessible::Button, QString::fromLatin1(name)), nullptr) << name;
    }

    ASSERT_TRUE(AccessibleFinder::press(inPanel.find(QAccessible::Button, QStringLiteral("Bloquear"))));
    ASSERT_TRUE(waitUntil([&] { return overlayShown(); }));
    EXPECT_EQ(nav->top()->accessibleName(), QStringLiteral("Bloquear a Pedro"));
    EXPECT_EQ(nav->top()->accessibleDescription(),
              QStringLiteral("No podrá escribirte ni llamarte, y la solicitud se borrará."));
    ASSERT_TRUE(press(QStringLiteral("Cancelar")));
    ASSERT_TRUE(waitUntil([&] { return !overlayShown(); }));
    // Lets the panel take up the cancelled answer after the dialog has gone, before its busy state
    // is read.
    QApplication::processEvents();
    EXPECT_FALSE(panel->busy());
    EXPECT_TRUE(host->currentText().isEmpty()) << "the request was left untouched";

    ASSERT_TRUE(AccessibleFinder::press(inPanel.find(QAccessible::Button, QStringLiteral("Aceptar"))));
    ASSERT_TRUE(waitUntil([&] { return !host->currentText().isEmpty(); }));
    EXPECT_FALSE(panel->busy());
    // After the failure the buttons must work again, or the user could not try a second time.
    for (auto* b : panel->findChildren<Button*>()) {
        EXPECT_TRUE(b->isEnabled());
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(declined, 0);
}

TEST_F(FlowsTest, ReminderSheetRowsFollowTheSuggestedTime) {
    const QDateTime now = QDateTime::currentDateTime();
    struct Case {
        std::optional<QDateTime> suggested;
        bool atThatTime;
        bool hourBefore;
    };
    // A row appears only if its moment is still ahead. A suggestion 1800 seconds away gets its own
    // row, but an hour before it is already 30 minutes past. Two days ahead leaves room for both,
    // and a suggestion an hour old gives neither.
    const Case cases[] = {
        {std::nullopt, false, false},
        {now.addSecs(-3600), false, false},
        {now.addSecs(1800), true, false},
        {now.addDays(2), true, true},
    };
    for (const Case& c : cases) {
        std::optional<bool> result;
        launchDetached(
            keep(reminderFlow(home, QStringLiteral("c1"), std::nullopt, QStringLiteral("hola"), c.suggested),
                 &result));
        ASSERT_TRUE(overlayShown());
        EXPECT_TRUE(textShown(QStringLiteral("Recordármelo")));
        EXPECT_TRUE(textShown(QStringLiteral("Te llegará un aviso en Notas")));
        // Built in the order shown on screen, since the lists are compared item by item: rows for
        // the suggested time first, then the fixed ones.
        QStringList expected;
        if (c.atThatTime)
            expected << QStringLiteral("A esa hora (") + formatWhen(*c.suggested) + QLatin1Char(')');
        if (c.hourBefore) expected << QStringLiteral("1 hora antes");
        expected << QStringLiteral("En 20 minutos") << QStringLiteral("En 1 hora")
                 << QStringLiteral("En 3 horas") << QStringLiteral("Mañana a las 9:00")
                 << QStringLiteral("Elegir fecha y hora…");
        EXPECT_EQ(buttonsOnTop(), expected);
        nav->maybePop();
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(*result);
    }
}

TEST_F(FlowsTest, PickerOffersTodayToTwoYearsAheadAndAPastTimeIsRefused) {
    // A past suggestion preselects today and keeps its time of day.
    const QDateTime now = QDateTime::currentDateTime();
    // Three days and two minutes back. At 15:30 on the 10th this is 15:28 on the 7th, so the
    // picker should start at the 10th and 15:28, a time that has just passed.
    const QDateTime past = now.addDays(-3).addSecs(-120);
    std::optional<bool> result;
    launchDetached(
        keep(reminderFlow(home, QStringLiteral("c1"), std::nullopt, QStringLiteral("hola"), past), &result));
    ASSERT_TRUE(press(QStringLiteral("Elegir fecha y hora…")));
    // The day and the hour are separate routes, so the test waits for each title before looking
    // for the widget inside.
    ASSERT_TRUE(waitUntil([&] { return nav->top()->accessibleName() == QStringLiteral("Elige el día"); }));
    auto* calendar = nav->top()->findChild<QCalendarWidget*>();
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(calendar->minimumDate(), now.date());
    // Two years are counted as 730 days, not as the same date two years on.
    EXPECT_EQ(calendar->maximumDate(), now.addDays(730).date());
    EXPECT_EQ(calendar->selectedDate(), now.date());
    EXPECT_EQ(calendar->firstDayOfWeek(), Qt::Monday);
    ASSERT_TRUE(press(QStringLiteral("Aceptar")));
    ASSERT_TRUE(waitUntil([&] { return nav->top()->accessibleName() == QLatin1String("Elige la hora"); }));
    auto* time = nav->top()->findChild<QTimeEdit*>();
    ASSERT_NE(time, nullptr);
    // The expected time is rebuilt from hour and minute because the picker drops the seconds.
    EXPECT_EQ(time->time(), QTime(past.time().hour(), past.time().minute()));
    // Today at the time of two minutes ago has passed.
    ASSERT_TRUE(press(QStringLiteral("Aceptar")));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(host->currentText(), QStringLiteral("Esa hora ya ha pasado"));

    // Closing either step gives no time.
    std::optional<std::optional<QDateTime>> picked;
    // Accepts the preselected day and cancels at the hour, so a day alone must not count as a
    // choice.
    launchDetached(keepPick(pickDateTime(home, std::nullopt), &picked));
    ASSERT_TRUE(press(QStringLiteral("Aceptar")));
    ASSERT_TRUE(waitUntil([&] { return nav->top()->accessibleName() == QLatin1String("Elige la hora"); }));
    ASSERT_TRUE(press(QStringLiteral("Cancelar")));
    ASSERT_TRUE(waitUntil([&] { return picked.has_value(); }));
    // The outer optional is filled because the picker has ended; the inner one is empty because no
    // time was chosen.
    EXPECT_FALSE(picked->has_value());
}

TEST_F(FlowsTest, DateSheetRowsCopyAndANeutralCalendarExport) {
    const QDateTime date = QDateTime::currentDateTime().addDays(3);
    const QString text = QStringLiteral("Reunión con el banco el jueves a las 10");
    struct Case {
        bool secret;
        QStringList rows;
    };
    const QStringList all{QStringLiteral("Recordármelo"), QStringLiteral("Añadir a Google Calendar"),
                          QStringLiteral("Copiar fecha")};
    // The same sheet for a plain and a secret chat. The secret one keeps the first and third rows
    // and loses the calendar, which would carry the date out of the app.
    for (const Case& c : {Case{false, all}, Case{true, {all[0], all[2]}}}) {
        bool done = false;
        launchDetached(finish(
            dateActions(home, QStringLiteral("c1"), DateMatch{date, true}, std::nullopt, text, c.secret),
            &done));
        ASSERT_TRUE(overlayShown());
        EXPECT_TRUE(textShown(formatWhen(date)));
        bool textThere = false;
        // Looks for the message by accessible name on widgets of every type, so the test does not
        // depend on which one displays it.
        for (auto* w : nav->top()->findChildren<QWidget*>())
            textThere |= w->accessibleName() == text && w->isVisible();
        EXPECT_TRUE(textThere) << "the message text is shown";
        EXPECT_EQ(buttonsOnTop(), c.rows);
        ASSERT_TRUE(press(QStringLiteral("Copiar fecha")));
        ASSERT_TRUE(waitUntil([&] { return done; }));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), formatWhen(date));
    }

    // A chat not known to be plain exports nothing of the message.
    opened.urls.clear();
    bool done = false;
    launchDetached(finish(
        dateActions(home, QStringLiteral("c1"), DateMatch{date, false}, std::nullopt, text, false), &done));
    // The second field of the match is false here, so only the day is shown, whereas the cases
    // above show the time too.
    EXPECT_TRUE(textShown(formatDay(date.date())));
    ASSERT_TRUE(press(QStringLiteral("Añadir a Google Calendar")));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_EQ(opened.urls.size(), 1);
    const QUrlQuery q(opened.urls.first());
    // The event gets a neutral title and no details. The check below then searches the whole
    // decoded address for a word of the message, so a leak through another parameter would be
    // noticed as well.
    EXPECT_EQ(q.queryItemValue(QStringLiteral("text")), QStringLiteral("Evento"));
    EXPECT_FALSE(q.hasQueryItem(QStringLiteral("details")));
    EXPECT_FALSE(
        QUrl::fromPercentEncoding(opened.urls.first().toEncoded()).contains(QStringLiteral("banco")));
}

// ---- Pictures -------------------------------------------------------------------------------

QString pictureDir() {
    // Static, so the folder lasts for all pictures of the run and is deleted with them when the
    // process ends.
    static QTemporaryDir temp;
    const QString chosen = qEnvironmentVariable("VELKARO_GALLERY_DIR");
    const QString dir = chosen.isEmpty() ? temp.path() : chosen;
    QDir().mkpath(dir);
    return dir;
}

// Runs the pictures once per theme; the parameter is true for dark.
class FlowPictures : public FlowsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The window is a member and exists before this runs, while the sheets are built later,
        // under the theme chosen here.
        VelkaroTheme::apply(GetParam() ? VelkaroTheme::dark() : VelkaroTheme::light());
        FlowsTest::SetUp();
    }
    void TearDown() override {
        FlowsTest::TearDown();
        // The theme applies to the whole process, so light is put back for the tests that follow.
        VelkaroTheme::apply(VelkaroTheme::light());
    }
    // Takes a picture of the window and then closes every open sheet, so that the next one starts
    // from the home screen. The name "mute" in the dark run gives flows-mute-dark.png.
    void shoot(const QString& name) {
        QTest::qWait(400);  // reveals run out
        const QImage image = window.grab().toImage();
        EXPECT_FALSE(image.isNull());
        image.save(QDir(pictureDir())
                       .filePath(QStringLiteral("flows-") + name +
                                 (GetParam() ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
        while (overlayShown()) nav->maybePop();
        // Gives the closed flow time to end before the caller launches another.
        QTest::qWait(50);
    }
};

// The answers are not checked, so one set of variables serves all the flows. They are declared up
// here because each flow writes to them when its sheet closes.
TEST_P(FlowPictures, EverySheetAndDialog) {
    std::optional<bool> ignored;
    bool done = false;
    launchDetached(keep(muteFlow(home, summary("group")), &ignored));
    shoot(QStringLiteral("mute"));
    launchDetached(keep(deleteChatFlow(home, summary("direct")), &ignored));
    shoot(QStringLiteral("delete-direct"));
    launchDetached(keep(deleteChatFlow(home, summary("group", "owner", "Viaje a Lisboa")), &ignored));
    shoot(QStringLiteral("delete-group-owner"));
    launchDetached(keep(deleteChatFlow(home, summary("saved", "owner", "Notas")), &ignored));
    shoot(QStringLiteral("empty-notes"));
    // Passed as a stranger's link, since otherwise it would open at once and leave no dialog to
    // picture.
    launchDetached(finish(openLinkSafely(home, QStringLiteral("https://аpple.com/login"), true), &done));
    shoot(QStringLiteral("link"));
    launchDetached(keep(reminderFlow(home, QStringLiteral("c1"), std::nullopt, QStringLiteral("hola"),
                                     QDateTime::currentDateTime().addDays(1)),
                        &ignored));
    shoot(QStringLiteral("reminder"));
    launchDetached(
        finish(dateActions(home, QStringLiteral("c1"),
                           DateMatch{QDateTime::currentDateTime().addDays(2), true}, std::nullopt,
                           QStringLiteral("¿Quedamos el viernes a las 18:30 en la plaza? Llevo las entradas "
                                          "del concierto y algo de comer para después, que acabará tarde."),
                           false),
               &done));
    shoot(QStringLiteral("date-actions"));
    std::optional<std::optional<QDateTime>> picked;
    launchDetached(keepPick(pickDateTime(home, std::nullopt), &picked));
    shoot(QStringLiteral("pick-day"));
    // The first picker was closed at the day step, so a second one is opened and moved on to the
    // hour. The wait inside shoot() covers the change between the two.
    launchDetached(keepPick(pickDateTime(home, std::nullopt), &picked));
    press(QStringLiteral("Aceptar"));
    shoot(QStringLiteral("pick-time"));
    // Comes last because the panel is not a sheet: shoot() would not close it, and it would stay
    // in later pictures. It fills the bottom 170 pixels, from 590 down in a window 760 high.
    auto* panel = new RequestPanel(summary("direct", "member", "Pedro Gómez"), {}, {}, home);
    panel->setGeometry(0, window.height() - 170, window.width(), 170);
    panel->show();
    shoot(QStringLiteral("request-panel"));
}

// Names the two runs light and dark in the test list instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Looks, FlowPictures, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("dark") : std::string("light");
});

}  // namespace

#include "flows_ui_test.moc"
