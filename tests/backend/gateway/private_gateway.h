/*
 * Writes a settings file into a temporary directory, runs the gateway's binary on it as a child
 * process and polls its health address until it answers. The constructor only prepares the file
 * and the environment; a test then calls start(), checks its result and talks to url(). The port
 * is chosen once and shared by the settings, the health check and the address. Destruction stops
 * the process before the directory goes.
 */
#pragma once

// A gateway of the test's own on the test backend's database, started with settings the test chooses
// (short time limits, a small connection cap), so that attacks on it never disturb the shared one.

#include <QCoreApplication>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include "tests/backend/gateway/gateway_fixture.h"
#include "tests/support/test_support.h"

namespace gateway_fixture {

// `waitMs` bounds each single wait, not the whole call. The first line is enough, as it holds the
// status.
inline bool answersHealth(quint16 port, int waitMs = 1000) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(waitMs)) return false;
    s.write("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray got;
    while (!got.contains("\r\n") && s.waitForReadyRead(waitMs)) got += s.readAll();
    return got.startsWith("HTTP/1.1 200");
}

// Listening without a port number lets the system pick one. The probe closes on return, which lets
// the gateway bind it.
inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

class PrivateGateway {
public:
    // `changes` are merged over the shared gateway's settings.
    explicit PrivateGateway(const QJsonObject& changes = {}) {
        const QString state = QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath();
        QFile shared(state + "/gateway.json");
        if (!shared.open(QIODevice::ReadOnly)) return;
        QJsonObject settings = QJsonDocument::fromJson(shared.readAll()).object();
        port = freePort();
        settings.insert("port", port);
        settings.insert("data_dir", dir.path());
        // Merged last, so a test's value wins. The `port` member does not follow a `port` given
        // here.
        for (auto it = changes.begin(); it != changes.end(); ++it) settings.insert(it.key(), it.value());
        settingsFile = dir.filePath("gateway.json");
        QFile own(settingsFile);
        if (!own.open(QIODevice::WriteOnly)) return;
        own.write(QJsonDocument(settings).toJson());
        own.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELKARO_DATABASE_URL", env().databaseUrl);
        environment.remove("VELKARO_TLS_PORT");
        process.setProcessEnvironment(environment);
    }
    ~PrivateGateway() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            // Asks first, kills after five seconds, then waits again so that the process has ended
            // before its QProcess is destroyed.
            if (!process.waitForFinished(5000)) process.kill();
            process.waitForFinished(5000);
        }
    }

    static QString binary() { return QCoreApplication::applicationDirPath() + "/../backend/velkaro-backend"; }

    // Starts the gateway itself and waits until it answers.
    bool start() {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(binary(), {"--settings", settingsFile});
        // waitForStarted only tells that the program was launched; it listens somewhat later,
        // hence the polling.
        return process.waitForStarted() &&
               testing_support::waitUntil([this] { return answersHealth(port); }, std::chrono::seconds(20));
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    QTemporaryDir dir;
    QString settingsFile;
    quint16 port = 0;
    QProcess process;
};

}  // namespace gateway_fixture
