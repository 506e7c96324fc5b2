#pragma once

// One test device as its own process (tests/peer/velkaro_peer), driven line by line.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QStringList>

namespace peer_process {

class Peer {
public:
    explicit Peer(const QString& program) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, QStringList());
        EXPECT_TRUE(process_.waitForStarted(20000));
    }
    ~Peer() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(20000)) process_.kill();
    }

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
        EXPECT_EQ(must(QStringLiteral("start")), QStringLiteral("1"));
        return id;
    }
    // Message id -> opened text ("-" when it did not open).
    QMap<QString, QString> open(const QString& chat) {
        QMap<QString, QString> out;
        const QJsonArray rows =
            QJsonDocument::fromJson(must(QStringLiteral("open ") + chat).toUtf8()).array();
        for (const QJsonValue& v : rows) {
            const QJsonValue t = v[QLatin1String("t")];
            out.insert(v[QLatin1String("id")].toString(), t.isString() ? t.toString() : QStringLiteral("-"));
        }
        return out;
    }

    QString id;

private:
    QProcess process_;
};

}  // namespace peer_process
