#pragma once

// Drives one velkaro_peer process (another device of another user) from a test: one command a
// line, one answer a line. Test programs that use it get VELKARO_PEER from tests/peer.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace peer_process {

class Peer {
public:
    Peer() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(VELKARO_PEER), QStringList());
        EXPECT_TRUE(process_.waitForStarted(20000));
    }
    ~Peer() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(20000)) process_.kill();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The answer of one command; a refusal is "error <text>".
    QString ask(const QString& line) {
        process_.write((line + QLatin1Char('\n')).toUtf8());
        process_.waitForBytesWritten(5000);
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(60000)) return QStringLiteral("error sin respuesta a ") + line;
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    // The result of a command that must succeed.
    QString must(const QString& line) {
        const QString answer = ask(line);
        EXPECT_TRUE(answer.startsWith(QLatin1String("ok")))
            << line.toStdString() << " -> " << answer.toStdString();
        return answer.mid(3);
    }
    QJsonArray mustList(const QString& line) { return QJsonDocument::fromJson(must(line).toUtf8()).array(); }

    // A new account whose keys are published from this device.
    QString signUp(const QString& name) {
        const QStringList parts = must(QStringLiteral("signup ") + name).split(QLatin1Char(' '));
        id = parts.value(0);
        email = parts.value(1);
        EXPECT_EQ(must(QStringLiteral("start")), QStringLiteral("1"));
        return id;
    }

    QString id;
    QString email;

private:
    QProcess process_;
};

}  // namespace peer_process
