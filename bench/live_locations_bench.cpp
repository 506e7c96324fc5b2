// The lists of a chat's live locations: 300 rows of a sealed chat, each opened under its own live
// key, next to 300 plain rows of another chat, both through ChatService against the local backend
// in the same run: the first list (every row opened) and the list after one row moved (only that
// row opened again). Needs a running local backend:
//   scripts/backend-start <dir> && VELKARO_BACKEND_ENV=<dir>/env.json build/bench/bench_live_locations_bench
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>

#include "app/services/chat_service.h"
#include "app/services/e2ee_core.h"
#include "app/services/e2ee_service.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;

namespace {

constexpr int kRows = 300;
constexpr int kRounds = 7;

// Rows written as other sharers' devices left them; sealed ones get their keys into this
// device's cache, as after their messages were opened.
void fill(const QString& chat, const QString& sender, bool sealed) {
    QStringList values;
    for (int i = 0; i < kRows; ++i) {
        const QString id = serviceSql(
            QStringLiteral("insert into messages (chat_id, sender_id, kind, cipher) values ('%1', '%2', "
                           "'location', %3) returning id")
                .arg(chat, sender, sealed ? QStringLiteral("'s1:3:x'") : QStringLiteral("null")));
        const QJsonObject at{{QStringLiteral("lat"), 40.0 + i * 1e-4},
                             {QStringLiteral("lng"), -3.7},
                             {QStringLiteral("accuracy"), 10.0}};
        if (sealed) {
            const QString key = run(E2eeCore::newKey());
            const QString cipher = run(E2eeCore::sealWithKey(at, key));
            run(E2eeService::instance().rememberSent(
                id, QJsonObject{{QStringLiteral("x"), QJsonObject{{QStringLiteral("lk"), key}}}}));
            values << QStringLiteral("('%1', '%2', '%3', null, null, '%4')").arg(id, chat, sender, cipher);
        } else {
            values << QStringLiteral("('%1', '%2', '%3', %4, -3.7, null)")
                          .arg(id, chat, sender)
                          .arg(40.0 + i * 1e-4);
        }
    }
    serviceSql(QStringLiteral(
                   "insert into live_locations (message_id, chat_id, user_id, lat, lng, cipher) values ") +
               values.join(QLatin1Char(',')));
}

// Best milliseconds from subscribing to the first whole list.
double firstList(const QString& chat) {
    double best = -1;
    for (int r = 0; r < kRounds; ++r) {
        QElapsedTimer t;
        t.start();
        qsizetype shown = -1;
        Subscription sub = ChatService::instance().liveLocationsStream(chat).listen(
            [&](const QList<LiveLocation>& l) { shown = l.size(); });
        testing_support::waitUntil([&] { return shown >= 0; }, std::chrono::seconds(60));
        const double ms = t.nsecsElapsed() / 1e6;
        if (shown != kRows) std::printf("  (a list of %lld rows instead of %d)\n", (long long)shown, kRows);
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

// Best milliseconds from writing one row's new place to the list that shows it, while the
// stream is open: the other rows are not opened again.
double nextList(const QString& chat, bool sealed) {
    const QJsonArray rows = run(BackendClient::instance()
                                    .from(QStringLiteral("live_locations"))
                                    .select(QStringLiteral("message_id"))
                                    .eq(QStringLiteral("chat_id"), chat)
                                    .limit(1)
                                    .execute());
    const QString id = rows.first()[QLatin1String("message_id")].toString();
    const QString key = ChatService::instance()._liveKey(id).value_or(QString());
    std::optional<QList<LiveLocation>> last;
    Subscription sub = ChatService::instance().liveLocationsStream(chat).listen(
        [&](const QList<LiveLocation>& l) { last = l; });
    testing_support::waitUntil([&] { return last.has_value(); }, std::chrono::seconds(60));
    double best = -1;
    for (int r = 1; r <= kRounds; ++r) {
        const double lat = 10.0 + r;
        const QJsonObject at{
            {QStringLiteral("lat"), lat}, {QStringLiteral("lng"), 1.0}, {QStringLiteral("accuracy"), 1.0}};
        const QJsonObject values =
            sealed ? QJsonObject{{QStringLiteral("cipher"), run(E2eeCore::sealWithKey(at, key))}}
                   : QJsonObject{{QStringLiteral("lat"), lat}};
        auto shows = [&] {
            if (!last) return false;
            for (const LiveLocation& l : *last)
                if (l.messageId() == id) return l.lat() == lat;
            return false;
        };
        QElapsedTimer t;
        t.start();
        run(BackendClient::instance()
                .from(QStringLiteral("live_locations"))
                .update(values)
                .eq(QStringLiteral("message_id"), id)
                .execute());
        testing_support::waitUntil(shows, std::chrono::seconds(60));
        const double ms = t.nsecsElapsed() / 1e6;
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!backend_fixture::env().ok) {
        std::printf("live_locations_bench: no local backend (VELKARO_BACKEND_ENV)\n");
        return 0;
    }
    const User me = signUp();
    run(E2eeService::instance().ensureIdentity());
    const QString plain =
        run(ChatService::instance().createChat(ChatKind::group, QStringLiteral("En claro")));
    const QString sealed =
        run(ChatService::instance().createChat(ChatKind::group, QStringLiteral("Cifrado")));
    serviceSql(QStringLiteral("update chats set e2ee = true where id = '%1'").arg(sealed));
    fill(plain, me.id, false);
    fill(sealed, me.id, true);

    const double plainMs = firstList(plain);
    const double sealedMs = firstList(sealed);
    std::printf("First list of %d live locations (best of %d)\n", kRows, kRounds);
    std::printf("  plain rows          %10.3f ms\n", plainMs);
    std::printf("  sealed rows opened  %10.3f ms  (%.2fx the plain list)\n", sealedMs, sealedMs / plainMs);
    const double plainNext = nextList(plain, false);
    const double sealedNext = nextList(sealed, true);
    std::printf("One row moved, write to shown list, stream open (best of %d)\n", kRounds);
    std::printf("  plain rows          %10.3f ms\n", plainNext);
    std::printf("  sealed rows         %10.3f ms  (%.2fx the plain list)\n", sealedNext,
                sealedNext / plainNext);
    run(ChatService::instance().signOut());
    return 0;
}
