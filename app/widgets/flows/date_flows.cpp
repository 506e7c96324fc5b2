/*
 * Lets the user pick a moment, store a reminder, or act on a date found in a message. The flows
 * nest: the date sheet can start the reminder flow, which offers ready-made times and can start
 * the two-step picker. Each step awaits a pushed route and gives up when the answer is invalid or
 * the context widget has gone. Current time comes from the chat service's clock, converted to
 * local time. What leaves the app for the web calendar depends on whether the chat is known to be
 * unencrypted.
 */
#include "app/widgets/flows/date_flows.h"

#include <QCalendarWidget>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QTextCharFormat>
#include <QTimeEdit>
#include <QToolButton>
#include <chrono>

#include "app/services/chat_service.h"
#include "app/theme.h"
#include "app/widgets/flows/flow_parts.h"
#include "app/widgets/kit/bottom_sheet_route.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/divider.h"
#include "app/widgets/kit/icons.h"
#include "app/widgets/kit/snacks.h"
#include "platform/async/errors.h"

namespace {

// Row value for choosing a time by hand. The other rows carry list indexes from 0 up, so -1 cannot
// collide with them.
constexpr int kPickOwn = -1;

enum class DateAction { remind, calendar, copy };

QDateTime now() {
    return ChatService::instance().clock->now().toLocalTime();
}

QCalendarWidget* dayPicker(const PickerSetup& setup) {
    auto* calendar = new QCalendarWidget;
    calendar->setAccessibleName(QStringLiteral("Día"));
    calendar->setLocale(QLocale(QStringLiteral("es")));
    calendar->setFirstDayOfWeek(Qt::Monday);
    calendar->setGridVisible(false);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    // The range comes before the selection, because Qt clamps a selected date to the range in
    // force at that moment.
    calendar->setDateRange(setup.firstDay, setup.lastDay);
    calendar->setSelectedDate(setup.preselected);
    calendar->setMinimumSize(300, 240);
    // Weekends look like other days; days before today look unavailable, as they are.
    const bool dark = VelkaroTheme::isDark(nullptr);
    QTextCharFormat plain;
    plain.setForeground(VelkaroTheme::text(dark));
    calendar->setWeekdayTextFormat(Qt::Saturday, plain);
    calendar->setWeekdayTextFormat(Qt::Sunday, plain);
    QTextCharFormat gone;
    gone.setForeground(VelkaroTheme::muted(dark));
    // A month page shows six weeks, 42 cells, so this greys whatever earlier days can share a page
    // with the first allowed day. Even when that day is the 31st, 30 days of its month and at most
    // a week of the previous one come before it.
    for (int back = 1; back <= 42; ++back) calendar->setDateTextFormat(setup.firstDay.addDays(-back), gone);
    const QColor arrows = calendar->palette().color(QPalette::HighlightedText);
    // Qt does not expose these buttons, so they are looked up by their internal object names. If a
    // name is not found, that button keeps its default look.
    if (auto* prev = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_prevmonth"))) {
        prev->setIcon(icons::icon(QStringLiteral("chevron_left"), arrows));
        prev->setAccessibleName(QStringLiteral("Mes anterior"));
    }
    if (auto* next = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_nextmonth"))) {
        next->setIcon(icons::icon(QStringLiteral("chevron_right"), arrows));
        next->setAccessibleName(QStringLiteral("Mes siguiente"));
    }
    return calendar;
}

// Only a chat known to be plain exports its message text; an unknown one is treated as sealed.
bool neutralExport(const QString& chatId, bool isSecret) {
    if (isSecret) return true;
    auto& service = ChatService::instance();
    std::optional<ChatSummary> chat;
    if (const ChatSummary* cached = service.chatCache.find(chatId))
        chat = *cached;
    else
        chat = service.knownChat(chatId);
    return !chat || service.isEncrypted(*chat);
}

}  // namespace

QCoro::Task<std::optional<QDateTime>> pickDateTime(QWidget* context, std::optional<QDateTime> initial) {
    QPointer<QWidget> view = context;
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return std::nullopt;
    const PickerSetup setup = pickerSetup(initial, now());

    auto* dayDialog = new DialogRoute(QStringLiteral("Elige el día"));
    auto* calendar = dayPicker(setup);
    dayDialog->setContent(calendar);
    dayDialog->addAction(QStringLiteral("Cancelar"), QVariant());
    auto* dayOk = dayDialog->addButton(QStringLiteral("Aceptar"));
    QObject::connect(dayOk, &QPushButton::clicked, dayDialog,
                     [dayDialog, calendar] { dayDialog->close(calendar->selectedDate()); });
    // A double click or the Enter key on a day confirms it directly, with the same kind of answer
    // as the accept button.
    QObject::connect(calendar, &QCalendarWidget::activated, dayDialog,
                     [dayDialog](QDate day) { dayDialog->close(day); });
    auto dayShown = nav->push(dayDialog);
    const QVariant day = co_await dayShown;
    // Closing the first dialog ends the picker, so the time dialog never appears without a day.
    if (!view || !day.isValid()) co_return std::nullopt;

    auto* timeDialog = new DialogRoute(QStringLiteral("Elige la hora"));
    auto* time = new QTimeEdit(setup.time);
    time->setAccessibleName(QStringLiteral("Hora"));
    time->setDisplayFormat(QStringLiteral("H:mm"));
    time->setFont(VelkaroTheme::displayFont(28));
    time->setAlignment(Qt::AlignCenter);
    timeDialog->setContent(time);
    timeDialog->addAction(QStringLiteral("Cancelar"), QVariant());
    auto* timeOk = timeDialog->addButton(QStringLiteral("Aceptar"));
    QObject::connect(timeOk, &QPushButton::clicked, timeDialog,
                     [timeDialog, time] { timeDialog->close(time->time()); });
    auto timeShown = nav->push(timeDialog);
    const QVariant chosen = co_await timeShown;
    if (!view || !chosen.isValid()) co_return std::nullopt;
    const QTime t = chosen.toTime();
    // Seconds are dropped, so the result lies on a whole minute. The calendar's lower bound limits
    // only the day: choosing today with an earlier hour gives a moment in the past, which the
    // caller has to check.
    co_return QDateTime(day.toDate(), QTime(t.hour(), t.minute()), Qt::LocalTime);
}

QCoro::Task<bool> reminderFlow(QWidget* context, QString chatId, std::optional<QString> messageId,
                               QString preview, std::optional<QDateTime> suggested) {
    QPointer<QWidget> view = context;
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return false;
    // Kept in the coroutine frame for the whole flow, so the index that comes back from the sheet
    // still refers to the same list.
    const QList<ReminderOption> options = reminderOptions(suggested, now());

    auto* sheet = new BottomSheetRoute;
    sheet->setAccessibleName(QStringLiteral("Recordármelo"));
    sheet->addContent(flow_parts::sheetHeading(QStringLiteral("notifications_active"),
                                               QStringLiteral("Recordármelo"),
                                               QStringLiteral("Te llegará un aviso en Notas")));
    for (int i = 0; i < options.size(); ++i) sheet->addRow(QStringLiteral("schedule"), options[i].label, i);
    sheet->addRow(QStringLiteral("calendar_month"), QStringLiteral("Elegir fecha y hora…"), kPickOwn);
    auto shown = nav->push(sheet);
    const QVariant choice = co_await shown;
    // An invalid answer has to be caught here, since its toInt() is 0 and would silently select
    // the first option.
    if (!view || !choice.isValid()) co_return false;

    QDateTime time;
    if (choice.toInt() == kPickOwn) {
        auto picked = pickDateTime(view, suggested);
        const std::optional<QDateTime> own = co_await picked;
        if (!view || !own) co_return false;
        time = *own;
    } else {
        time = options[choice.toInt()].time;
    }
    // Reads the clock again, since time has passed while the sheet was open. It covers ready-made
    // options as well as picked times: choosing 10:15 at 10:15:30 gives 10:15:00 and is refused.
    if (time < now()) {
        showError(view, UserError(QStringLiteral("Esa hora ya ha pasado")));
        co_return false;
    }
    bool done = false;
    try {
        co_await ChatService::instance().addReminder(time, chatId, messageId, preview);
        done = true;
    } catch (...) {
        if (view) showError(view, std::current_exception());
    }
    // The notice needs the widget, but the result does not: a stored reminder answers true even
    // when the widget has gone.
    if (done && view)
        showActionSnack(view, SnackBar{QStringLiteral("Te lo recordaré ") + formatWhen(time, now()),
                                       {},
                                       {},
                                       std::chrono::milliseconds(2000),
                                       false});
    co_return done;
}

QCoro::Task<> dateActions(QWidget* context, QString chatId, DateMatch match, std::optional<QString> messageId,
                          QString text, bool isSecret) {
    QPointer<QWidget> view = context;
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return;
    // One reading of the clock serves both the heading and the copied text, so the two are worded
    // relative to the same moment.
    const QDateTime at = now();
    // When the message named no hour, the heading gives only the day, taken in local time.
    const QString when =
        match.hasTime ? formatWhen(match.date, at) : formatDay(match.date.toLocalTime().date(), at.date());

    auto* sheet = new BottomSheetRoute;
    sheet->setAccessibleName(when);
    sheet->addContent(flow_parts::sheetHeading(QStringLiteral("event"), when, text, 2));
    sheet->addContent(new Divider);
    sheet->addRow(QStringLiteral("notifications_active"), QStringLiteral("Recordármelo"),
                  int(DateAction::remind));
    // A secret chat gets no calendar row at all. An encrypted chat not flagged as secret still
    // gets one, and neutralExport decides what is exported.
    if (!isSecret)
        sheet->addRow(QStringLiteral("calendar_month"), QStringLiteral("Añadir a Google Calendar"),
                      int(DateAction::calendar));
    sheet->addRow(QStringLiteral("content_copy"), QStringLiteral("Copiar fecha"), int(DateAction::copy));
    auto shown = nav->push(sheet);
    const QVariant choice = co_await shown;
    // The first action has the value 0, the same as a converted invalid answer, so closing the
    // sheet must be caught before the switch.
    if (!view || !choice.isValid()) co_return;

    switch (DateAction(choice.toInt())) {
        case DateAction::remind: {
            // The preview is passed on to be stored with the reminder, so the text of a secret
            // chat is replaced before it gets there.
            const QString preview = isSecret ? QStringLiteral("Mensaje de un chat secreto") : text;
            const std::optional<QDateTime> suggested = match.date;
            auto flow = reminderFlow(view, chatId, messageId, preview, suggested);
            co_await flow;
            break;
        }
        case DateAction::calendar:
            // The chat is looked up only now, after the choice, so the decision uses what is known
            // at the moment of export.
            QDesktopServices::openUrl(calendarUrl(match, text, neutralExport(chatId, isSecret)));
            break;
        case DateAction::copy:
            QGuiApplication::clipboard()->setText(formatWhen(match.date, at));
            break;
    }
}
