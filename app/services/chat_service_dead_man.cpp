// The dead-man's switch settings and its letters of ChatService.
#include <QJsonArray>
#include <QJsonObject>

#include "app/models/row_reader.h"
#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/log/log_sink.h"

namespace {

TableQuery table(const char* name) {
    return BackendClient::instance().from(QString::fromLatin1(name));
}

// Just enough of a letter to compare recipients and to delete by id. The text is not part of it:
// deadMan looks that up on the device by the letter's id.
struct Letter {
    QString id;
    QString recipientId;
};

// The letters not yet released, oldest first.
QCoro::Task<QList<Letter>> currentLetters(QString me) {
    auto q = table("dead_man_letters")
                 .select(QStringLiteral("id,recipient_id,released"))
                 .eq(QStringLiteral("user_id"), me)
                 .order(QStringLiteral("created_at"), Order::ascending);
    const QJsonArray rows = co_await q.execute();
    QList<Letter> out;
    for (const QJsonValue& value : rows) {
        const RowReader row(value.toObject());
        // A row without a released value counts as pending, so a missing column does not make a
        // letter vanish from the settings.
        if (row.boolean("released", false)) continue;
        out.append({row.text("id"), row.text("recipient_id")});
    }
    co_return out;
}

}  // namespace

// Puts the settings together from three sources: the user's settings row, the pending letters,
// which supply the recipients, and the letter text held on this device.
QCoro::Task<DeadManSettings> ChatService::deadMan() {
    const QString me = myId();
    std::optional<QJsonObject> settingsRow;
    {
        auto q = table("dead_man_settings").select(QStringLiteral("*")).eq(QStringLiteral("user_id"), me);
        // A user who never saved has no row. The result is then empty, not an error, and the
        // fields keep the defaults of DeadManSettings.
        settingsRow = co_await q.maybeSingle();
    }
    const QList<Letter> letters = co_await currentLetters(me);

    DeadManSettings::Fields f;
    // Several letters can go to one person. Letters to A, B and A give the recipients A, B, in the
    // order of their oldest letter.
    for (const Letter& l : letters)
        if (!f.recipients.contains(l.recipientId)) f.recipients.append(l.recipientId);
    // Only the device that wrote the letter holds its text.
    try {
        // The remembered texts become readable only once the identity is loaded, so this has to
        // come before the calls to cached().
        co_await E2eeService::instance().ensureIdentity();
        for (const Letter& l : letters) {
            const auto held = E2eeService::instance().cached(QStringLiteral("dml:") + l.id);
            // The search stops at the oldest letter whose text is held here. saveDeadMan seals one
            // text for all the letters it writes in a call, so a single hit is enough to fill the
            // field.
            if (held && held->value(QLatin1String("t")).isString()) {
                f.message = held->value(QLatin1String("t")).toString();
                break;
            }
        }
    } catch (...) {
        // Losing the text is not fatal: the message stays at its default, and the recipients and
        // settings are still returned.
        logLine(QStringLiteral("interruptor: texto no disponible (") +
                errorMessage(std::current_exception()) + QLatin1Char(')'));
    }
    if (settingsRow) {
        const RowReader row(*settingsRow);
        f.enabled = row.boolean("enabled", false);
        f.days = row.integer("days", 7);
        f.sendMessage = row.boolean("send_message", false);
        f.deleteAccount = row.boolean("delete_account", false);
        f.sentAt = row.optTime("sent_at");
    }
    co_return DeadManSettings(std::move(f));
}

// The order is to read the pending letters, write the new ones, retire the old ones and store the
// settings. A letter that fails is reported in the result and does not stop the others; an error
// in another step is thrown to the caller.
QCoro::Task<ChatService::DeadManSaveResult> ChatService::saveDeadMan(DeadManSettings settings,
                                                                     bool lettersChanged) {
    const QString me = myId();
    const QString text = settings.message().trimmed();
    // Has to be read before any letter is written. Read later, the list would contain the new
    // letters too, and the removal below would take them away with the old.
    const QList<Letter> old = co_await currentLetters(me);

    // Recipients who need a letter. With letters held by A and B and recipients A, C, C, unchanged
    // letters give C alone; changed letters give A and C, because nobody counts as holding one.
    // Nothing is due when sending is off or the text is blank.
    QStringList due;
    if (settings.sendMessage() && !text.isEmpty()) {
        QSet<QString> holding;
        if (!lettersChanged)
            for (const Letter& l : old) holding.insert(l.recipientId);
        for (const QString& r : settings.recipients())
            if (!holding.contains(r) && !due.contains(r)) due.append(r);
    }

    DeadManSaveResult result;
    int written = 0;
    for (const QString& recipient : due) {
        try {
            const QString chatId = co_await openDirect(recipient);
            const QJsonObject sealed = co_await E2eeService::instance().sealDeadManLetter(recipient, text);
            QJsonObject row = sealed;
            row.insert(QStringLiteral("recipient_id"), recipient);
            row.insert(QStringLiteral("chat_id"), chatId);
            QJsonObject inserted;
            {
                // The insert asks for the new id back, because the text is remembered under it;
                // deadMan later looks for it as "dml:" plus that id.
                auto q = table("dead_man_letters").insert(row).select(QStringLiteral("id"));
                inserted = co_await q.single();
            }
            const QString letterId = RowReader(inserted).text("id");
            co_await E2eeService::instance().rememberDeadManLetter(letterId, text);
            ++written;
        } catch (...) {
            // Never the recipient's id: the log may leave the device.
            logLine(QStringLiteral("interruptor: una carta falló: ") +
                    errorMessage(std::current_exception()));
            // The name comes from the profiles already in memory; no call is made for it while
            // failures are handled. Without a profile the caller gets a neutral word, and
            // failedIds still identifies the person.
            const Profile* p = profileCache.find(recipient);
            result.failedNames.append(p ? p->displayName() : QStringLiteral("alguien"));
            result.failedIds.append(recipient);
        }
    }

    // The old letters go by id only now, so a failure above never leaves the switch without them.
    QStringList stale;
    if (lettersChanged || !settings.sendMessage())
        for (const Letter& l : old) stale.append(l.id);
    if (!stale.isEmpty()) {
        // The released filter is applied again at the moment of deletion, so a letter released
        // since the list was read is kept.
        auto q = table("dead_man_letters")
                     .remove()
                     .eq(QStringLiteral("user_id"), me)
                     .eq(QStringLiteral("released"), false)
                     .in(QStringLiteral("id"), stale);
        co_await q.execute();
    }

    {
        // Each save also clears sent_at and warned_at, so deadMan reports no sent time after it,
        // even if only the number of days changed.
        const QJsonObject row{
            {QStringLiteral("user_id"), me},
            {QStringLiteral("enabled"), settings.enabled()},
            {QStringLiteral("days"), settings.days()},
            {QStringLiteral("send_message"), settings.sendMessage()},
            {QStringLiteral("delete_account"), settings.deleteAccount()},
            {QStringLiteral("sent_at"), QJsonValue::Null},
            {QStringLiteral("warned_at"), QJsonValue::Null},
            {QStringLiteral("updated_at"), clock->now().toUTC().toString(Qt::ISODateWithMs)}};
        auto q = table("dead_man_settings").upsert(row);
        co_await q.execute();
    }
    // Only counts are logged. With three letters due, one failure and two old letters, the line
    // reads 2 new, 1 failed, 2 retired; a save that touches no letters logs nothing.
    if (!due.isEmpty() || !stale.isEmpty())
        logLine(QStringLiteral("interruptor: cartas nuevas %1, fallidas %2, retiradas %3")
                    .arg(written)
                    .arg(result.failedIds.size())
                    .arg(stale.size()));
    co_return result;
}
