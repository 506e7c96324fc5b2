// One device of one user for tests that run several devices as separate processes. It reads one
// command a line on stdin and answers each, in order, with one line on stdout: "ok <result>" or
// "error <text>".
//
//   signup <name>              a new account; ok <user id> <email>
//   signin <email>             the same account on this (new) device; ok <user id>
//   start                      opens the keys; ok <ownership: 1, 0 or ->
//   takeover                   makes this device the account's active one; ok
//   chat <kind> [<member>...]  direct, group, channel, secret or saved; ok <chat id>
//   send <chat> <text>         seals {"t": text} and stores the message row; ok <message id> <cipher>
//   open <chat>                opens every message of the chat; ok <JSON array of {id, t or null}>
//   opentext <kind> <chat> <sender> <cipher>
//                              opens one cipher text, as after the row was read; ok <t or ->
//   leave <chat>               leaves the chat; ok
//   age <seconds>              moves this device's clock on; ok
//   openall <chat>             opens every message with its file; ok <Base64 of a JSON array of {id,
//                              kind, t, x, f, n, m, s, file: SHA-256 of the opened bytes or "-",
//                              size, sealed}> (Base64 keeps the texts' blanks whole)
//   fetch <path>               the stored object of the attachments bucket as it lies; ok <SHA-256>
//                              <length>
//   mykey                      this device's identity key; ok <Base64>
//   safety <user>              the safety number with the user's published key; ok <12 groups>
//   syncdead                   fetches the dead-man keys released to this user; ok
//   payloads <chat>            opens every message; ok <JSON array of {id, kind, t, x}, null when unopened>
//   lives <chat>               the chat's live rows, sealed ones opened with their message's key;
//                              ok <JSON array of {message_id, lat, lng, accuracy, live_until, sealed}>
//   post <chat> <count> <text> count plain text messages "<text> 1".."<text> count", one request
//                              each as separate sends are; ok <message ids, comma-separated>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QUuid>
#include <deque>
#include <iostream>

#include "app/models/chat_summary.h"
#include "app/models/message.h"
#include "app/services/e2ee_core.h"
#include "app/services/e2ee_service.h"
#include "platform/async/clock.h"
#include "platform/async/detached.h"
#include "tests/app/services/vault_fixture.h"
#include "tests/platform/backend/backend_fixture.h"

namespace {

class MovedClock : public Clock {
public:
    QDateTime now() const override { return Clock::system().now().addSecs(offsetSecs); }
    Subscription after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        return Clock::system().after(delay, std::move(fn));
    }
    qint64 offsetSecs = 0;
};

struct Peer {
    OpenVault vault;
    backend_fixture::Client client = backend_fixture::makeClient();
    std::shared_ptr<E2eeCore> core;
    MovedClock clock;
    std::deque<QString> lines;
    bool busy = false;

    BackendClient& backend() { return *client.backend; }
    E2eeCore& e2ee() {
        if (!core) {
            core = std::make_shared<E2eeCore>(*vault.vault, backend(), vault.appData.path());
            core->clock = &clock;
        }
        return *core;
    }

    QCoro::Task<ChatSummary> summary(QString chatId) {
        const QJsonObject args{{QStringLiteral("p_chat"), chatId}};
        const QJsonValue row = co_await backend().rpc(QStringLiteral("chat_summary"), args);
        const QJsonObject map = row.isArray() ? row.toArray().first().toObject() : row.toObject();
        co_return ChatSummary::fromMap(map);
    }

    QCoro::Task<QString> send(QString chatId, QString text) {
        const ChatSummary chat = co_await summary(chatId);
        const QJsonObject payload{{QStringLiteral("t"), text}};
        const QString cipher = co_await e2ee().encryptPayload(chat, payload);
        // The row a send stores: no plain body, only the cipher text.
        const QJsonObject row{{QStringLiteral("chat_id"), chatId},
                              {QStringLiteral("sender_id"), client.id()},
                              {QStringLiteral("kind"), QStringLiteral("text")},
                              {QStringLiteral("cipher"), cipher}};
        const QString columns = QStringLiteral("id");
        const QJsonObject stored =
            co_await backend().from(QStringLiteral("messages")).insert(row).select(columns).single();
        const QString id = stored.value(QLatin1String("id")).toString();
        co_await e2ee().rememberSent(id, payload);
        co_return id + QLatin1Char(' ') + cipher;
    }

    // The chat's rows this user may read, oldest first.
    QCoro::Task<QJsonArray> messageRows(QString chatId) {
        auto query = backend()
                         .from(QStringLiteral("messages"))
                         .select(QStringLiteral("*"))
                         .eq(QStringLiteral("chat_id"), chatId)
                         .order(QStringLiteral("created_at"), Order::ascending);
        co_return co_await query.execute();
    }

    QCoro::Task<QString> open(QString chatId) {
        auto reading = messageRows(chatId);
        const QJsonArray rows = co_await std::move(reading);
        QJsonArray out;
        // Someone outside the chat reads no rows, and has no summary of it either.
        if (rows.isEmpty()) co_return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
        const ChatSummary chat = co_await summary(chatId);
        for (const QJsonValue& r : rows) {
            const Message message = Message::fromMap(r.toObject());
            const auto payload = co_await e2ee().decryptPayload(chat, message);
            QJsonObject item{{QStringLiteral("id"), message.id()}};
            item.insert(QStringLiteral("t"), payload ? payload->value(QLatin1String("t")) : QJsonValue());
            out.append(item);
        }
        co_return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
    }

    // ---- Reactions, polls, live locations and story replies ----
    // Message id -> opened payload of every message of the chat that opens.
    QCoro::Task<QMap<QString, QJsonObject>> payloadsOf(QString chatId, QJsonArray* listing) {
        auto reading = messageRows(chatId);
        const QJsonArray rows = co_await std::move(reading);
        QMap<QString, QJsonObject> out;
        if (rows.isEmpty()) co_return out;
        const ChatSummary chat = co_await summary(chatId);
        for (const QJsonValue& r : rows) {
            const Message message = Message::fromMap(r.toObject());
            const auto payload = co_await e2ee().decryptPayload(chat, message);
            if (payload) out.insert(message.id(), *payload);
            if (!listing) continue;
            QJsonObject item{{QStringLiteral("id"), message.id()}, {QStringLiteral("kind"), message.kind()}};
            item.insert(QStringLiteral("t"), payload ? payload->value(QLatin1String("t")) : QJsonValue());
            item.insert(QStringLiteral("x"), payload ? payload->value(QLatin1String("x")) : QJsonValue());
            listing->append(item);
        }
        co_return out;
    }

    QCoro::Task<QString> payloads(QString chatId) {
        QJsonArray listing;
        co_await payloadsOf(chatId, &listing);
        co_return QString::fromUtf8(QJsonDocument(listing).toJson(QJsonDocument::Compact));
    }

    QCoro::Task<QString> lives(QString chatId) {
        const QMap<QString, QJsonObject> opened = co_await payloadsOf(chatId, nullptr);
        const QJsonArray rows = co_await backend()
                                    .from(QStringLiteral("live_locations"))
                                    .select(QStringLiteral("*"))
                                    .eq(QStringLiteral("chat_id"), chatId)
                                    .execute();
        QJsonArray out;
        for (const QJsonValue& v : rows) {
            QJsonObject row = v.toObject();
            const QString id = row.value(QLatin1String("message_id")).toString();
            const QJsonValue cipher = row.value(QLatin1String("cipher"));
            QJsonObject item{{QStringLiteral("message_id"), id},
                             {QStringLiteral("live_until"), row.value(QLatin1String("live_until"))},
                             {QStringLiteral("sealed"), cipher.isString()}};
            QJsonObject at = row;
            if (cipher.isString()) {
                const QString key = opened.value(id)
                                        .value(QLatin1String("x"))
                                        .toObject()
                                        .value(QLatin1String("lk"))
                                        .toString();
                const QString sealed = cipher.toString();
                const auto place = co_await E2eeCore::openWithKey(sealed, key);
                at = place.value_or(QJsonObject());
            }
            for (const char* k : {"lat", "lng", "accuracy"})
                item.insert(QLatin1String(k), at.value(QLatin1String(k)));
            out.append(item);
        }
        co_return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
    }

    QCoro::Task<QString> makeChat(QStringList words) {
        const QString kind = words.takeFirst();
        if (kind == QLatin1String("direct") || kind == QLatin1String("saved")) {
            const QString other = kind == QLatin1String("saved") ? client.id() : words.value(0);
            const QJsonObject args{{QStringLiteral("other"), other}};
            const QJsonValue id = co_await backend().rpc(QStringLiteral("get_or_create_direct_chat"), args);
            co_return id.toString();
        }
        const QJsonObject args{{QStringLiteral("p_kind"), kind},
                               {QStringLiteral("p_title"), QStringLiteral("Equipo")},
                               {QStringLiteral("p_members"), QJsonArray::fromStringList(words)}};
        const QJsonValue id = co_await backend().rpc(QStringLiteral("create_chat"), args);
        co_return id.toString();
    }

    // ---- Sending: whole messages with their files, and stored objects ----
    static QString digest(const QByteArray& bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    QCoro::Task<QByteArray> download(QString path) {
        auto bucket = backend().storage(QStringLiteral("attachments"));
        const QUrl url = co_await bucket.createSignedUrl(path, 120);
        co_return co_await backend().fetchSigned(url);
    }

    QCoro::Task<QString> openAll(QString chatId) {
        auto reading = messageRows(chatId);
        const QJsonArray rows = co_await std::move(reading);
        QJsonArray out;
        if (rows.isEmpty())
            co_return QString::fromLatin1(QJsonDocument(out).toJson(QJsonDocument::Compact).toBase64());
        const ChatSummary chat = co_await summary(chatId);
        for (const QJsonValue& r : rows) {
            const QJsonObject row = r.toObject();
            const Message message = Message::fromMap(row);
            QJsonObject item{{QStringLiteral("id"), message.id()}, {QStringLiteral("kind"), message.kind()}};
            const bool sealed = message.cipher().has_value() && !message.cipher()->isEmpty();
            item.insert(QStringLiteral("sealed"), sealed);
            QJsonObject payload;
            if (sealed) {
                const auto opened = co_await e2ee().decryptPayload(chat, message);
                if (!opened) {
                    out.append(item);
                    continue;
                }
                payload = *opened;
            } else {
                // A plain row reads as the payload it would have carried.
                if (row.value(QLatin1String("body")).isString())
                    payload.insert(QStringLiteral("t"), row.value(QLatin1String("body")));
                if (!message.meta().isEmpty()) payload.insert(QStringLiteral("x"), message.meta());
                if (message.forwardedFrom()) payload.insert(QStringLiteral("f"), *message.forwardedFrom());
                if (message.attachmentPath()) {
                    payload.insert(QStringLiteral("n"), message.attachmentName().value_or(QString()));
                    payload.insert(QStringLiteral("m"), message.attachmentMime().value_or(QString()));
                    payload.insert(QStringLiteral("s"), message.attachmentSize().value_or(-1));
                }
            }
            for (auto it = payload.constBegin(); it != payload.constEnd(); ++it) {
                if (it.key() != QLatin1String("k")) item.insert(it.key(), it.value());
            }
            if (message.attachmentPath()) {
                QString file = QStringLiteral("-");
                try {
                    QByteArray bytes = co_await download(*message.attachmentPath());
                    const QString key = payload.value(QLatin1String("k")).toString();
                    if (!key.isEmpty()) bytes = co_await E2eeCore::decryptBytes(std::move(bytes), key);
                    file = digest(bytes);
                    item.insert(QStringLiteral("size"), bytes.size());
                } catch (...) {
                }
                item.insert(QStringLiteral("file"), file);
            }
            out.append(item);
        }
        co_return QString::fromLatin1(QJsonDocument(out).toJson(QJsonDocument::Compact).toBase64());
    }

    QCoro::Task<QString> fetch(QString path) {
        const QByteArray bytes = co_await download(path);
        co_return digest(bytes) + QLatin1Char(' ') + QString::number(bytes.size());
    }
    // ---- end of sending ----

    QCoro::Task<QString> run(QStringList words) {
        const QString command = words.takeFirst();
        if (command == QLatin1String("signup")) {
            client.email = backend_fixture::freshEmail();
            const QJsonObject data{{QStringLiteral("display_name"), words.value(0)},
                                   {QStringLiteral("username"), backend_fixture::freshUsername()}};
            co_await client.auth().signUp(client.email, client.password, data);
            co_return client.id() + QLatin1Char(' ') + client.email;
        }
        if (command == QLatin1String("signin")) {
            client.email = words.value(0);
            co_await client.auth().signInWithPassword(client.email, client.password);
            co_return client.id();
        }
        if (command == QLatin1String("start")) {
            co_await e2ee().ensureIdentity();
            const auto owner = e2ee().ownership.value();
            co_return owner ? QString::number(int(*owner)) : QStringLiteral("-");
        }
        if (command == QLatin1String("takeover")) {
            co_await e2ee().takeOver();
            co_return QString();
        }
        if (command == QLatin1String("chat")) co_return co_await makeChat(words);
        if (command == QLatin1String("send")) {
            const QString chatId = words.takeFirst();
            co_return co_await send(chatId, words.join(QLatin1Char(' ')));
        }
        if (command == QLatin1String("open")) co_return co_await open(words.value(0));
        if (command == QLatin1String("opentext")) {
            // Built here: a chat left or never joined has no summary to read.
            const QJsonObject map{{QStringLiteral("id"), words.value(1)},
                                  {QStringLiteral("kind"), words.value(0)}};
            const ChatSummary chat = ChatSummary::fromMap(map);
            const QString cacheId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            const QString sender = words.value(2);
            const std::optional<QString> cipher = words.value(3);
            const std::optional<QDateTime> noEdit;
            const auto payload = co_await e2ee()._decrypt(chat, sender, cipher, cacheId, noEdit);
            co_return payload ? payload->value(QLatin1String("t")).toString() : QStringLiteral("-");
        }
        if (command == QLatin1String("leave")) {
            const QString chatId = words.value(0);
            co_await backend()
                .from(QStringLiteral("chat_members"))
                .remove()
                .eq(QStringLiteral("chat_id"), chatId)
                .eq(QStringLiteral("user_id"), client.id())
                .execute();
            co_return QString();
        }
        // ---- Events, reminders and scheduled messages ----
        // events <chat>: the chat's events with their sealed titles opened; ok <JSON array of {id, title or
        // null}>
        if (command == QLatin1String("events")) {
            const QString chatId = words.value(0);
            const QJsonArray rows = co_await backend()
                                        .from(QStringLiteral("events"))
                                        .select(QStringLiteral("*"))
                                        .eq(QStringLiteral("chat_id"), chatId)
                                        .execute();
            QJsonArray out;
            const ChatSummary chat = co_await summary(chatId);
            for (const QJsonValue& r : rows) {
                const QString id = r[QLatin1String("id")].toString();
                const QString sender = r[QLatin1String("created_by")].toString();
                const std::optional<QString> cipher = r[QLatin1String("cipher")].toString();
                const QString cacheId = QStringLiteral("ev:") + id;
                const std::optional<QDateTime> noEdit;
                const auto payload = co_await e2ee()._decrypt(chat, sender, cipher, cacheId, noEdit);
                QJsonObject item{{QStringLiteral("id"), id}};
                item.insert(QStringLiteral("title"),
                            payload ? payload->value(QLatin1String("title")) : QJsonValue());
                out.append(item);
            }
            co_return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
        }
        // Sending.
        if (command == QLatin1String("openall")) co_return co_await openAll(words.value(0));
        if (command == QLatin1String("fetch")) co_return co_await fetch(words.value(0));
        if (command == QLatin1String("age")) {
            clock.offsetSecs += words.value(0).toLongLong();
            co_return QString();
        }
        // Key verification and dead-man letters.
        if (command == QLatin1String("mykey")) {
            co_await e2ee().ensureIdentity();
            co_return e2ee().store()->identityKeyText();
        }
        if (command == QLatin1String("safety")) {
            co_await e2ee().ensureIdentity();
            const QString other = words.value(0);
            const auto row = co_await backend()
                                 .from(QStringLiteral("signal_identities"))
                                 .select(QStringLiteral("identity_key"))
                                 .eq(QStringLiteral("user_id"), other)
                                 .single();
            const QString theirs = row.value(QLatin1String("identity_key")).toString();
            co_return E2eeService::safetyNumberOf(client.id(), e2ee().store()->identityKeyText(), other,
                                                  theirs);
        }
        if (command == QLatin1String("syncdead")) {
            co_await e2ee().syncDeadManKeys();
            co_return QString();
        }
        // Reactions, polls, live locations and story replies.
        if (command == QLatin1String("payloads")) co_return co_await payloads(words.value(0));
        if (command == QLatin1String("lives")) co_return co_await lives(words.value(0));
        // ---- Message loading tests ----
        if (command == QLatin1String("post")) {
            const QString chatId = words.takeFirst();
            const int count = words.takeFirst().toInt();
            const QString text = words.join(QLatin1Char(' '));
            const QString columns = QStringLiteral("id");
            QStringList ids;
            for (int i = 1; i <= count; ++i) {
                const QJsonObject row{{QStringLiteral("chat_id"), chatId},
                                      {QStringLiteral("sender_id"), client.id()},
                                      {QStringLiteral("kind"), QStringLiteral("text")},
                                      {QStringLiteral("body"), text + QLatin1Char(' ') + QString::number(i)}};
                const QJsonObject stored =
                    co_await backend().from(QStringLiteral("messages")).insert(row).select(columns).single();
                ids.append(stored.value(QLatin1String("id")).toString());
            }
            co_return ids.join(QLatin1Char(','));
        }
        throw std::runtime_error("orden desconocida");
    }

    // Answers queued commands one after another; the event loop keeps running between them.
    QCoro::Task<> drain() {
        busy = true;
        while (!lines.empty()) {
            const QStringList words = lines.front().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            lines.pop_front();
            if (words.isEmpty()) continue;
            QString answer;
            try {
                const QString result = co_await run(words);
                answer = QStringLiteral("ok ") + result;
            } catch (...) {
                answer = QStringLiteral("error ") + errorMessage(std::current_exception());
            }
            std::cout << answer.simplified().toStdString() << std::endl;
        }
        busy = false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Peer peer;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // The test closed our input: it is done with this device.
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            peer.lines.push_back(QString::fromUtf8(pending.left(end)));
            pending.remove(0, end + 1);
        }
        if (!peer.busy) launchDetached(peer.drain());
    });
    return app.exec();
}
