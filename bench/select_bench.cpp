// The backend client's 50-row select against curl sending the same request over one kept-alive
// connection, in one run. Needs a running local backend (VELKARO_BACKEND_ENV).
#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/backend/backend_client.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

// Takes its own copy, so sorting leaves the caller's order alone. With an even count it picks the
// upper of the two middle values: 400 times give index 200, the 201st smallest. An empty vector
// yields 0 rather than reading past its end.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Per-request times (ms) that curl reports for `count` transfers of the URL on one connection.
std::vector<double> curlTimes(const QUrl& url, const QString& apiKey, const QString& token, int count) {
    // The doubled backslash hands curl the two characters \n, which curl itself turns into a line
    // break, so each transfer prints its time on a line of its own.
    QStringList args{QStringLiteral("-s"),
                     QStringLiteral("-H"),
                     QStringLiteral("apikey: ") + apiKey,
                     QStringLiteral("-H"),
                     QStringLiteral("Authorization: Bearer ") + token,
                     QStringLiteral("-w"),
                     QStringLiteral("%{time_total}\\n")};
    // curl pairs one -o with one URL, so the option is repeated for every transfer; a body left
    // without it would land on standard output among the times.
    for (int i = 0; i < count; ++i)
        args << QStringLiteral("-o") << QStringLiteral("/dev/null") << url.toString();
    QProcess curl;
    curl.start(QStringLiteral("curl"), args);
    // Blocks for up to two minutes. If curl cannot be started, the output is empty and so is the
    // returned vector, which the count check in main turns into exit code 1.
    curl.waitForFinished(120000);
    std::vector<double> times;
    // curl reports seconds, so 0.0123 becomes 12.3 ms. The line break after the last time leaves
    // an empty piece at the end of the split, which is skipped.
    for (const QByteArray& line : curl.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) times.push_back(line.toDouble() * 1000);
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QFile f(qEnvironmentVariable("VELKARO_BACKEND_ENV"));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "set VELKARO_BACKEND_ENV to the env.json of a running local backend\n");
        return 2;
    }
    const QJsonObject env = QJsonDocument::fromJson(f.readAll()).object();
    BackendOptions options;
    options.url = QUrl(env.value(QStringLiteral("SUPABASE_URL")).toString());
    options.anonKey = env.value(QStringLiteral("SUPABASE_ANON_KEY")).toString();
    options.autoRefresh = false;
    BackendClient client(std::move(options));
    run(client.start());
    // The current time in milliseconds goes into the address, so repeated runs against the same
    // backend sign up different accounts.
    const QString email = QStringLiteral("bench%1@example.com").arg(QDateTime::currentMSecsSinceEpoch());
    run(client.auth().signUp(email, QStringLiteral("bench-password-1")));
    QJsonArray folders;
    // Exactly 50 rows, at positions 0 to 49, are what every timed loop below expects back; any
    // other count makes it throw.
    for (int i = 0; i < 50; ++i)
        folders.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("carpeta %1").arg(i)},
                                   {QStringLiteral("position"), i}});
    run(client.from(QStringLiteral("chat_folders")).insert(folders).execute());

    // Builds a new query for each request. The table, order and limit have to stay the same as in
    // the URL further down, or the figures would no longer describe the same request.
    auto query = [&] {
        return client.from(QStringLiteral("chat_folders"))
            .select()
            .order(QStringLiteral("position"), Order::ascending)
            .limit(50);
    };
    constexpr int kWarmUp = 30, kRounds = 400;
    // Timed inside one coroutine, so the test runner's own loop is not counted.
    auto timed = [&](int rounds) -> QCoro::Task<std::vector<double>> {
        // The captures live in the lambda object, not in the coroutine's frame, so the lambda must
        // outlive the task. Being a named local that is still there when run returns the times, it
        // does.
        std::vector<double> times;
        QElapsedTimer watch;
        for (int i = 0; i < rounds; ++i) {
            watch.restart();
            const QJsonArray rows = co_await query().execute();
            // The span ends once the rows are parsed into a QJsonArray; the row check stays
            // outside it.
            times.push_back(watch.nsecsElapsed() / 1e6);
            if (rows.size() != 50) throw std::runtime_error("expected 50 rows");
        }
        co_return times;
    };
    // These 30 results are thrown away, which keeps first-request costs such as connecting out of
    // the 400 that count.
    run(timed(kWarmUp));
    const std::vector<double> ours = run(timed(kRounds));
    QUrl url(env.value(QStringLiteral("SUPABASE_URL")).toString() +
             QStringLiteral("/rest/v1/chat_folders?select=*&order=position.asc&limit=50"));
    // Needs the signed-up session, because the access token comes from the client. One curl
    // process makes all 430 transfers, warm-up included, so that they can share a connection.
    std::vector<double> theirs = curlTimes(url, env.value(QStringLiteral("SUPABASE_ANON_KEY")).toString(),
                                           client.auth().accessToken(), kRounds + kWarmUp);
    // Passing this check also guarantees that the erase below, which drops the 30 warm-up times,
    // stays within the vector.
    if (theirs.size() < static_cast<size_t>(kRounds)) {
        std::fprintf(stderr, "curl reported %zu transfers\n", theirs.size());
        return 1;
    }
    theirs.erase(theirs.begin(), theirs.begin() + kWarmUp);

    // Qt's network layer, the same request: the transport the client used before its own.
    QNetworkAccessManager nam;
    QNetworkRequest plain(url);
    plain.setRawHeader("apikey", env.value(QStringLiteral("SUPABASE_ANON_KEY")).toString().toUtf8());
    plain.setRawHeader("Authorization", "Bearer " + client.auth().accessToken().toUtf8());
    // Keeps Qt from negotiating HTTP/2 for this request.
    plain.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    auto timedQt = [&](int rounds) -> QCoro::Task<std::vector<double>> {
        std::vector<double> times;
        QElapsedTimer watch;
        for (int i = 0; i < rounds; ++i) {
            watch.restart();
            QNetworkReply* reply = nam.get(plain);
            co_await reply;
            // Parsing belongs to the measured span, since the backend client's figure also ends
            // with parsed rows.
            const QJsonArray rows = QJsonDocument::fromJson(reply->readAll()).array();
            // The caller owns the reply that get returns, so every round has to release its own;
            // deleteLater leaves the deletion to the event loop.
            reply->deleteLater();
            times.push_back(watch.nsecsElapsed() / 1e6);
            if (rows.size() != 50) throw std::runtime_error("expected 50 rows");
        }
        co_return times;
    };
    run(timedQt(kWarmUp));
    const std::vector<double> qt = run(timedQt(kRounds));

    // The client's own transport alone, the same request: what the layers above it add.
    QtHttpClient transport;
    HttpRequest bare;
    bare.url = url;
    bare.setHeader("apikey", env.value(QStringLiteral("SUPABASE_ANON_KEY")).toString().toUtf8());
    bare.setHeader("Authorization", "Bearer " + client.auth().accessToken().toUtf8());
    auto timedTransport = [&](int rounds) -> QCoro::Task<std::vector<double>> {
        std::vector<double> times;
        QElapsedTimer watch;
        for (int i = 0; i < rounds; ++i) {
            watch.restart();
            // send is given the request by move, so each round spends a copy and leaves the
            // prepared one intact. The copy is part of the measured time.
            HttpRequest request = bare;
            HttpResponse response = co_await transport.send(std::move(request));
            // The body is awaited separately from the response, so the clock runs until all of it
            // has been read.
            const QByteArray body = co_await response.body();
            const QJsonArray rows = QJsonDocument::fromJson(body).array();
            times.push_back(watch.nsecsElapsed() / 1e6);
            if (rows.size() != 50) throw std::runtime_error("expected 50 rows");
        }
        co_return times;
    };
    run(timedTransport(kWarmUp));
    const std::vector<double> own = run(timedTransport(kRounds));

    // The last printed line divides the two medians: 3 ms for the client against 2 ms for curl
    // would print 1.50x.
    const double a = median(ours), b = median(theirs);
    std::printf("select 50 rows, %d requests on one connection (median per request)\n", kRounds);
    std::printf("%-24s %10.3f ms\n", "curl (baseline)", b);
    std::printf("%-24s %10.3f ms\n", "Qt network layer alone", median(qt));
    std::printf("%-24s %10.3f ms\n", "client transport alone", median(own));
    std::printf("%-24s %10.3f ms\n", "backend client", a);
    std::printf("%-24s %10.2fx\n", "client / curl", a / b);
    return 0;
}
