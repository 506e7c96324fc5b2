#pragma once

// One test device as its own process (tests/peer/velkaro_peer), each with its own data folder.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QString>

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

    // A new account whose keys are published from this device.
    QString signUp(const QString& name) {
        const QStringList parts = must(QStringLiteral("signup ") + name).split(QLatin1Char(' '));
        id = parts.value(0);
        email = parts.value(1);
        EXPECT_EQ(must(QStringLiteral("start")), QStringLiteral("1"));
        return id;
    }
    // The same account on this device, made its active one.
    void takeOver(const QString& accountEmail) {
        id = must(QStringLiteral("signin ") + accountEmail);
        email = accountEmail;
        must(QStringLiteral("start"));
        must(QStringLiteral("takeover"));
    }
    // Message id -> opened text; a message that did not open maps to "-".
    QMap<QString, QString> open(const QString& chat) {
        QMap<QString, QString> out;
        for (const QJsonValue& v :
             QJsonDocument::fromJson(must(QStringLiteral("open ") + chat).toUtf8()).array()) {
            out.insert(v[QLatin1String("id")].toString(), v[QLatin1String("t")].isString()
                                                              ? v[QLatin1String("t")].toString()
                                                              : QStringLiteral("-"));
        }
        return out;
    }

    QString id;
    QString email;

private:
    QProcess process_;
};
