#pragma once

// Another device as its own process (tests/peer): the receiving side of the sending tests.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>

namespace send_peer {

inline QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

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

    QString ask(const QString& line) {
        process_.write((line + QLatin1Char('\n')).toUtf8());
        process_.waitForBytesWritten(5000);
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(120000)) return QStringLiteral("error sin respuesta a ") + line;
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    QString must(const QString& line) {
        const QString answer = ask(line);
        EXPECT_TRUE(answer.startsWith(QLatin1String("ok")))
            << line.toStdString() << " -> " << answer.toStdString();
        return answer.mid(3);
    }

    // A new account whose keys are published.
    QString signUp(const QString& name) {
        const QStringList parts = must(QStringLiteral("signup ") + name).split(QLatin1Char(' '));
        id = parts.value(0);
        EXPECT_EQ(must(QStringLiteral("start")), QStringLiteral("1"));
        return id;
    }
    // Message id -> what this device opened of it.
    QMap<QString, QJsonObject> openAll(const QString& chat) {
        QMap<QString, QJsonObject> out;
        for (const QJsonValue& v :
             QJsonDocument::fromJson(
                 QByteArray::fromBase64(must(QStringLiteral("openall ") + chat).toLatin1()))
                 .array())
            out.insert(v[QLatin1String("id")].toString(), v.toObject());
        return out;
    }
    // The stored object as "<sha> <length>", or the refusal.
    QString fetch(const QString& path) { return ask(QStringLiteral("fetch ") + path); }

    QString id;

private:
    QProcess process_;
};

}  // namespace send_peer
