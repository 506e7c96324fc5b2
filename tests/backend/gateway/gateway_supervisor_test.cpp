// The start script runs the gateway under a supervisor: a gateway that dies is started again, and
// stopping the supervisor stops its gateway. Runs a second gateway of its own on the test backend's
// database, so the shared one is never killed under the other tests.

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include "tests/backend/gateway/private_gateway.h"
#include "tests/support/test_support.h"

namespace {

using gateway_fixture::answersHealth;

qint64 pidIn(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

bool alive(qint64 pid) {
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

TEST(GatewaySupervisor, StartsADeadGatewayAgainAndStopsItWhenStopped) {
    REQUIRE_BACKEND();
    gateway_fixture::PrivateGateway own;
    const quint16 port = own.port;
    const QString childFile = own.dir.filePath("child.pid");
    QProcess supervisor;
    supervisor.setProcessEnvironment(own.process.processEnvironment());
    supervisor.start(qEnvironmentVariable("VELKARO_SOURCE_DIR") + "/scripts/backend-supervise",
                     {gateway_fixture::PrivateGateway::binary(), own.settingsFile,
                      own.dir.filePath("gateway.log"), childFile});
    ASSERT_TRUE(supervisor.waitForStarted());

    ASSERT_TRUE(testing_support::waitUntil([&] { return answersHealth(port); }, std::chrono::seconds(20)));
    const qint64 first = pidIn(childFile);
    ASSERT_TRUE(alive(first));

    ::kill(pid_t(first), SIGKILL);
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return pidIn(childFile) != first && alive(pidIn(childFile)) && answersHealth(port); },
        std::chrono::seconds(20)));
    const qint64 second = pidIn(childFile);
    EXPECT_NE(second, first);

    supervisor.terminate();
    EXPECT_TRUE(supervisor.waitForFinished(10000));
    EXPECT_TRUE(testing_support::waitUntil([&] { return !alive(second); }, std::chrono::seconds(10)));
    EXPECT_FALSE(answersHealth(port));
}

}  // namespace
