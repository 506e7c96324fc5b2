// The start script runs the gateway under a supervisor: a gateway that dies is started again, and
// stopping the supervisor stops its gateway. Runs a second gateway of its own on the test backend's
// database, so the shared one is never killed under the other tests.

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include "tests/backend/gateway/gateway_fixture.h"
#include "tests/support/test_support.h"

namespace {

bool answers(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(1000)) return false;
    s.write("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray got;
    while (!got.contains("\r\n") && s.waitForReadyRead(1000)) got += s.readAll();
    return got.startsWith("HTTP/1.1 200");
}

qint64 pidIn(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

bool alive(qint64 pid) {
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

TEST(GatewaySupervisor, StartsADeadGatewayAgainAndStopsItWhenStopped) {
    REQUIRE_BACKEND();
    const QString state = QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath();
    QFile shared(state + "/gateway.json");
    ASSERT_TRUE(shared.open(QIODevice::ReadOnly));
    QJsonObject settings = QJsonDocument::fromJson(shared.readAll()).object();

    QTemporaryDir dir;
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    settings.insert("port", port);
    settings.insert("data_dir", dir.path());
    QFile own(dir.filePath("gateway.json"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.write(QJsonDocument(settings).toJson());
    own.close();

    const QString gateway = QCoreApplication::applicationDirPath() + "/../backend/velkaro-backend";
    const QString childFile = dir.filePath("child.pid");
    QProcess supervisor;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELKARO_DATABASE_URL", gateway_fixture::env().databaseUrl);
    environment.remove("VELKARO_TLS_PORT");
    supervisor.setProcessEnvironment(environment);
    supervisor.start(qEnvironmentVariable("VELKARO_SOURCE_DIR") + "/scripts/backend-supervise",
                     {gateway, own.fileName(), dir.filePath("gateway.log"), childFile});
    ASSERT_TRUE(supervisor.waitForStarted());

    ASSERT_TRUE(testing_support::waitUntil([&] { return answers(port); }, std::chrono::seconds(20)));
    const qint64 first = pidIn(childFile);
    ASSERT_TRUE(alive(first));

    ::kill(pid_t(first), SIGKILL);
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return pidIn(childFile) != first && alive(pidIn(childFile)) && answers(port); },
        std::chrono::seconds(20)));
    const qint64 second = pidIn(childFile);
    EXPECT_NE(second, first);

    supervisor.terminate();
    EXPECT_TRUE(supervisor.waitForFinished(10000));
    EXPECT_TRUE(testing_support::waitUntil([&] { return !alive(second); }, std::chrono::seconds(10)));
    EXPECT_FALSE(answers(port));
}

}  // namespace
