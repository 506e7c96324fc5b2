#pragma once

// One test device (tests/peer/velkaro_peer) as its own process, with its own data folder and its
// own backend connection. A test that links it defines VELKARO_PEER (tests/peer/CMakeLists.txt).

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

class PeerProcess {
public:
    PeerProcess() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(VELKARO_PEER), QStringList());
        EXPECT_TRUE(process_.waitForStarted(20000));
    }
    ~PeerProcess() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(20000)) process_.kill();
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The answer of one command; a refusal is "error <text>". This process's event loop does not
    // run meanwhile.
    QString ask(const QString& line) {
        process_.write((line + QLatin1Char('\n')).toUtf8());
        process_.waitForBytesWritten(5000);
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(120000)) return QStringLiteral("error sin respuesta a ") + line;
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

    QString signUp(const QString& name) {
        const QStringList parts = must(QStringLiteral("signup ") + name).split(QLatin1Char(' '));
        id = parts.value(0);
        email = parts.value(1);
        return id;
    }
    // The ids of `count` plain messages "<text> 1".."<text> count".
    QStringList post(const QString& chat, int count, const QString& text) {
        return must(QStringLiteral("post %1 %2 %3").arg(chat).arg(count).arg(text))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    }

    QString id;
    QString email;

private:
    QProcess process_;
};
