// Sealing one message for a group of 50 members against the local backend: the first message,
// which seals and uploads a key share for every member, and the following ones under the same
// sender key, next to a one-to-one seal in the same process. Needs VELKARO_BACKEND_ENV.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <cstdio>
#include <vector>

#include "app/models/chat_summary.h"
#include "app/services/e2ee_core.h"
#include "tests/app/services/vault_fixture.h"
#include "tests/platform/backend/backend_fixture.h"

using testing_support::run;

namespace {

// Counts the sender too, so the group has 49 others.
constexpr int kMembers = 50;
constexpr int kFollowing = 50;

// One signed-up user with a vault, a client and a core of its own. The core is built from
// references to the vault and the backend, so it is declared after them: members are destroyed in
// reverse order, and the device lets go of its core first.
struct Device {
    Device() : client(backend_fixture::signedUpClient()) {
        core = std::make_shared<E2eeCore>(*vault.vault, *client.backend, vault.appData.path());
        run(core->ensureIdentity());
    }
    OpenVault vault;
    backend_fixture::Client client;
    std::shared_ptr<E2eeCore> core;
};

// Accepts the reply either as an array of rows, of which the first is taken, or as a single
// object.
ChatSummary summaryOf(BackendClient& backend, const QString& chatId) {
    const QJsonValue row =
        run(backend.rpc(QStringLiteral("chat_summary"), {{QStringLiteral("p_chat"), chatId}}));
    return ChatSummary::fromMap(row.isArray() ? row.toArray().first().toObject() : row.toObject());
}

double msOf(qint64 ns) {
    return double(ns) / 1e6;
}

// Milliseconds of the first seal and the mean of the following ones.
std::pair<double, double> measure(E2eeCore& core, const ChatSummary& chat) {
    const QJsonObject payload{
        {QStringLiteral("t"), QStringLiteral("Un mensaje de prueba de tamaño corriente")}};
    QElapsedTimer t;
    t.start();
    // Timed alone, because this call carries the one-time work for the chat. The figure means that
    // only if this core has not sealed for the chat before.
    run(core.encryptPayload(chat, payload));
    const double first = msOf(t.nsecsElapsed());
    t.restart();
    for (int i = 0; i < kFollowing; ++i) run(core.encryptPayload(chat, payload));
    // The clock was restarted after the first seal, so this is the mean of the later calls only:
    // 100 ms for 50 calls gives 2 ms.
    return {first, msOf(t.nsecsElapsed()) / kFollowing};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!backend_fixture::env().ok) {
        std::printf("payload_seal_bench: no local backend (VELKARO_BACKEND_ENV)\n");
        return 1;
    }
    // Held by pointer, so a device stays at its address while the vector grows and the references
    // inside it and to it remain valid.
    std::vector<std::unique_ptr<Device>> members;
    for (int i = 0; i < kMembers; ++i) members.push_back(std::make_unique<Device>());
    Device& sender = *members.front();
    QJsonArray others;
    // Starts at 1 because the sender, at index 0, creates the group itself and is not listed among
    // the others.
    for (int i = 1; i < kMembers; ++i) others.append(members[i]->client.id());

    const QJsonObject groupArgs{{QStringLiteral("p_kind"), QStringLiteral("group")},
                                {QStringLiteral("p_title"), QStringLiteral("Banco")},
                                {QStringLiteral("p_members"), others}};
    const QString group =
        run(sender.client.backend->rpc(QStringLiteral("create_chat"), groupArgs)).toString();
    const QJsonObject directArgs{{QStringLiteral("other"), members[1]->client.id()}};
    const QString direct =
        run(sender.client.backend->rpc(QStringLiteral("get_or_create_direct_chat"), directArgs)).toString();

    // Both measurements use the sender's core, the pair first. Anything that core sets up once for
    // all chats therefore falls into the pair's first figure and not the group's.
    const auto pair = measure(*sender.core, summaryOf(*sender.client.backend, direct));
    const auto grouped = measure(*sender.core, summaryOf(*sender.client.backend, group));

    std::printf("seal of one message, ms        first     following\n");
    std::printf("pair (baseline)            %9.2f %12.3f\n", pair.first, pair.second);
    std::printf("group of %d members        %9.2f %12.3f\n", kMembers, grouped.first, grouped.second);
    // Above 1 means the group costs more: 30 ms against 10 ms prints as 3.0x.
    std::printf("group / pair               %9.1fx %11.1fx\n", grouped.first / pair.first,
                grouped.second / pair.second);
    return 0;
}
