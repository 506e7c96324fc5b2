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
//   post <chat> <count> <text> count plain text messages "<text> 1".."<text> count", one request
//                              each as separate sends are; ok <message ids, comma-separated>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QUuid>
#include <deque>
#include <iostream>

#include "app/models/chat_summary.h"
#include "app/models/message.h"
#include "app/services/e2ee_core.h"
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

    QCoro::Task<QString> open(QString chatId) {
        const QJsonArray rows = co_await backend()
                                    .from(QStringLiteral("messages"))
                                    .select(QStringLiteral("*"))
                                    .eq(QStringLiteral("chat_id"), chatId)
                                    .order(QStringLiteral("created_at"), Order::ascending)
                                    .execute();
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
        if (command == QLatin1String("age")) {
            clock.offsetSecs += words.value(0).toLongLong();
            co_return QString();
        }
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
