/*
 * Runs the mute, delete and open-link dialogues as coroutines. Muting and deleting share a shape:
 * push a sheet or dialog, await its QVariant, treat an invalid one as a cancel, then call the chat
 * service and turn an exception into an error message. The context widget may vanish during any
 * wait, so both hold it in a QPointer and check it before showing anything. Opening a link calls
 * no service; it filters the address first and asks only when the sender is a stranger.
 */
#include "app/widgets/flows/chat_flows.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>

#include "app/date_texts.h"
#include "app/models/chat_summary.h"
#include "app/services/chat_service.h"
#include "app/theme.h"
#include "app/widgets/common/dialogs.h"
#include "app/widgets/flows/flow_parts.h"
#include "app/widgets/kit/bottom_sheet_route.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/icons.h"
#include "app/widgets/kit/snacks.h"

namespace {

// Marks the row for an endless mute. It has to be a valid value, because an invalid QVariant
// already means that the sheet was closed without a choice.
constexpr qint64 kForever = -1;

void snack(const QWidget* context, const QString& text) {
    showActionSnack(context, SnackBar{text, {}, {}, std::chrono::milliseconds(2000), false});
}

// The address a link text stands for, when it is a web address; anything else (mail, files,
// custom schemes, script) is not opened from a message.
std::optional<QUrl> webAddress(const QString& link) {
    QString text = link.trimmed();
    if (text.startsWith(QLatin1String("www."), Qt::CaseInsensitive)) text.prepend(QStringLiteral("https://"));
    const QUrl url(text, QUrl::StrictMode);
    // Mail and script links stop here because they have no host, as does a bare domain written
    // without a scheme. Other schemes that do have a host, such as ftp, are stopped by the scheme
    // check.
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

// The host as written and, when it differs, its ASCII form: a look-alike letter shows up there.
QString hostText(const QUrl& url) {
    // toAce returns an empty array when the host cannot be converted; the host is then used as it
    // is.
    const QByteArray ace = QUrl::toAce(url.host());
    const QString ascii = ace.isEmpty() ? url.host() : QString::fromLatin1(ace);
    // Without this option Qt may leave some top-level domains in ASCII, and the two forms would
    // then compare equal. With it, a host label "bücher" is shown together with "xn--bcher-kva".
    const QString unicode = QUrl::fromAce(ascii.toLatin1(), QUrl::IgnoreIDNWhitelist);
    if (unicode == ascii) return ascii;
    return unicode + QStringLiteral(" (") + ascii + QLatin1Char(')');
}

QWidget* linkWarning(const QString& host) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const auto text = [box](const QString& s) {
        auto* l = new QLabel(s, box);
        // The host comes from a message, so it must not be interpreted as rich text.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        l->setFont(VelkaroTheme::textFont(14));
        return l;
    };
    column->addWidget(
        text(QStringLiteral("Te lo envía alguien que no está en tus contactos. Te llevará a:")));
    auto* hostLabel = text(host);
    hostLabel->setFont(VelkaroTheme::textFont(15, QFont::Bold));
    hostLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    hostLabel->setAccessibleName(host);
    column->addWidget(hostLabel);
    column->addWidget(text(QStringLiteral(
        "Nunca escribas contraseñas, códigos ni datos del banco en una web que te hayan enviado.")));
    return box;
}

}  // namespace

QString mutedLabel(const ChatSummary& chat, const QDateTime& now) {
    if (!ChatService::isMutedAt(chat.muted(), chat.mutedUntil(), now))
        return QStringLiteral("Notificaciones activadas");
    const std::optional<QDateTime>& until = chat.mutedUntil();
    // A mute without an end falls through to the plain label, since there is no time to name.
    if (until && until->isValid() && *until > now)
        return QStringLiteral("Silenciado hasta ") + formatWhen(*until, now);
    return QStringLiteral("Silenciado");
}

// The chat is taken by value because the coroutine goes on after its caller has returned, when a
// reference could be dangling.
QCoro::Task<bool> muteFlow(QWidget* context, ChatSummary chat) {
    QPointer<QWidget> view = context;
    auto& service = ChatService::instance();
    const QString chatId = chat.id();
    // Uses the service's clock, and counts a mute whose end has passed as not muted, so such a
    // chat gets the duration sheet instead of being unmuted again.
    if (ChatService::isMutedAt(chat.muted(), chat.mutedUntil(), service.clock->now())) {
        bool done = false;
        try {
            co_await service.setMuted(chatId);
            done = true;
        } catch (...) {
            if (view) showError(view, std::current_exception());
        }
        co_return done;
    }

    Navigator* nav = Navigator::of(context);
    if (!nav) co_return false;
    auto* sheet = new BottomSheetRoute(QStringLiteral("Silenciar notificaciones"));
    const QString clock = QStringLiteral("schedule");
    // The row values are seconds: 3600 is one hour, 28800 eight hours and 604800 seven days.
    sheet->addRow(clock, QStringLiteral("1 hora"), qint64(3600));
    sheet->addRow(clock, QStringLiteral("8 horas"), qint64(28800));
    sheet->addRow(clock, QStringLiteral("1 semana"), qint64(604800));
    sheet->addRow(QStringLiteral("notifications_off"), QStringLiteral("Siempre"), kForever);
    sheet->addContent(flow_parts::note(QStringLiteral("Las menciones (@tú) te seguirán avisando.")));
    auto shown = nav->push(sheet);
    const QVariant choice = co_await shown;
    // This check has to come before the conversion: an invalid QVariant converts to 0, which would
    // be passed on as a mute of zero seconds.
    if (!view || !choice.isValid()) co_return false;

    const qint64 secs = choice.toLongLong();
    // Stays empty for an endless mute; the row value -1 must not reach the service as a duration.
    std::optional<std::chrono::seconds> duration;
    if (secs != kForever) duration = std::chrono::seconds(secs);
    bool done = false;
    try {
        co_await service.muteFor(chatId, duration);
        done = true;
    } catch (...) {
        if (view) showError(view, std::current_exception());
    }
    // The result depends on the service call alone, so it is true even if the widget was destroyed
    // in the meantime and nothing could be shown.
    co_return done;
}

QCoro::Task<bool> deleteChatFlow(QWidget* context, ChatSummary chat) {
    QPointer<QWidget> view = context;
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return false;
    const QString title = chat.title();
    const bool saved = chat.kind() == ChatKind::saved;

    // Holds three answers: empty when the user backed out, false to delete only on this side, true
    // to delete for everyone. Each branch below fills it from its own dialog.
    std::optional<bool> forAll;
    if (saved) {
        auto asked = confirm(context, QStringLiteral("Vaciar Notas"),
                             QStringLiteral("Se borrarán todas tus notas."), QStringLiteral("Vaciar"), true);
        // The notes have no other party, so a confirmation means false; a refusal leaves the
        // answer empty.
        if (co_await asked) forAll = false;
    } else if (chat.isOneToOne()) {
        auto* dialog = new DialogRoute(QStringLiteral("Borrar chat"));
        dialog->setMessage(
            chat.kind() == ChatKind::secret
                ? QStringLiteral("Se borrará este chat secreto de tu lista. Si ") + title +
                      QStringLiteral(" vuelve a escribirte, aparecerá de nuevo vacío.")
                : QStringLiteral("Se borrarán los mensajes de este chat. Si ") + title +
                      QStringLiteral(" vuelve a escribirte, el chat aparecerá de nuevo vacío."));
        auto* both = new QCheckBox(QStringLiteral("Borrar también para ") + title);
        dialog->setContent(both);
        // Carries an invalid value, so cancelling differs from confirming with the box unticked,
        // which gives a valid false.
        dialog->addAction(QStringLiteral("Cancelar"), QVariant());
        auto* remove = dialog->addButton(QStringLiteral("Borrar"), true);
        // The box is read at the moment of the click, so the answer reflects its final state; a
        // value fixed when the button was added could not.
        QObject::connect(remove, &QPushButton::clicked, dialog,
                         [dialog, both] { dialog->close(both->isChecked()); });
        auto shown = nav->push(dialog);
        const QVariant answer = co_await shown;
        if (answer.isValid()) forAll = answer.toBool();
    } else {
        const QString noun =
            chat.kind() == ChatKind::channel ? QStringLiteral("canal") : QStringLiteral("grupo");
        auto* dialog = new DialogRoute(QStringLiteral("Borrar ") + title);
        dialog->setMessage(
            chat.isOwner()
                ? QStringLiteral("Puedes salir del ") + noun +
                      QStringLiteral(" (otro miembro pasará a ser el creador) o eliminarlo para todos.")
                : QStringLiteral("Saldrás del ") + noun + QStringLiteral(" y desaparecerá de tu lista."));
        dialog->addAction(QStringLiteral("Cancelar"), QVariant());
        dialog->addAction(QStringLiteral("Salir"), false, true);
        // Only an owner can answer true here. For other members the dialog offers just leaving,
        // which answers false.
        if (chat.isOwner()) dialog->addAction(QStringLiteral("Eliminar para todos"), true, true);
        auto shown = nav->push(dialog);
        const QVariant answer = co_await shown;
        if (answer.isValid()) forAll = answer.toBool();
    }
    // An empty answer and a vanished widget both end the flow before anything is deleted.
    if (!view || !forAll) co_return false;

    const QString chatId = chat.id();
    const bool everyone = *forAll;
    bool done = false;
    try {
        co_await ChatService::instance().deleteChat(chatId, everyone);
        done = true;
    } catch (...) {
        if (view) showError(view, std::current_exception());
    }
    // Leaving or deleting a group or channel shows the same words as deleting a one-to-one chat;
    // only the notes have their own.
    if (done && view) snack(view, saved ? QStringLiteral("Notas vaciadas") : QStringLiteral("Chat borrado"));
    co_return done;
}

QCoro::Task<> openLinkSafely(QWidget* context, QString link, bool fromStranger) {
    const std::optional<QUrl> url = webAddress(link);
    // A link that is not a web address is dropped silently, with no dialog and no error.
    if (!url) co_return;
    if (fromStranger) {
        Navigator* nav = Navigator::of(context);
        if (!nav) co_return;
        auto* dialog = new DialogRoute(QStringLiteral("¿Abrir este enlace?"));
        // The warning sign comes first, above the title.
        auto* icon = new QLabel(dialog->card());
        icon->setFixedSize(36, 36);
        icon->setPixmap(icons::pixmap(QStringLiteral("gpp_maybe"), VelkaroTheme::danger(dialog), 36,
                                      dialog->devicePixelRatioF()));
        icon->setAccessibleName(QStringLiteral("Aviso"));
        // The host shown is taken from the same parsed address that is opened at the end, not from
        // the raw link text.
        dialog->setContent(linkWarning(hostText(*url)));
        // Inserted at index 0 of the card's layout, which puts it ahead of what the dialog already
        // holds there.
        dialog->cardLayout()->insertWidget(0, icon);
        dialog->addAction(QStringLiteral("Cancelar"), QVariant());
        dialog->addAction(QStringLiteral("Abrir"), true);
        auto shown = nav->push(dialog);
        const QVariant answer = co_await shown;
        if (!answer.isValid() || !answer.toBool()) co_return;
    }
    // Needs no check of the context widget after the wait, because only the address kept in the
    // coroutine frame is used.
    QDesktopServices::openUrl(*url);
}
