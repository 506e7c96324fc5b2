#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// One test device (tests/peer/velkaro_peer) as its own process, with its own data folder and its
// own backend connection, driven one command a line. Backend tests get VELKARO_PEER from tests/peer.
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
    QJsonArray mustList(const QString& line) { return QJsonDocument::fromJson(must(line).toUtf8()).array(); }

    // A new account; with `start`, its keys are published from this device.
    QString signUp(const QString& name, bool start = true) {
        const QStringList parts = must(QStringLiteral("signup ") + name).split(QLatin1Char(' '));
        id = parts.value(0);
        email = parts.value(1);
        if (start) {
            EXPECT_EQ(must(QStringLiteral("start")), QStringLiteral("1"));
        }
        return id;
    }
    // The same account on this device, made its active one.
    void takeOver(const QString& accountEmail) {
        id = must(QStringLiteral("signin ") + accountEmail);
        email = accountEmail;
        must(QStringLiteral("start"));
        must(QStringLiteral("takeover"));
    }
    // (message id, cipher text)
    std::pair<QString, QString> send(const QString& chat, const QString& text) {
        const QStringList parts = must(QStringLiteral("send %1 %2").arg(chat, text)).split(QLatin1Char(' '));
        return {parts.value(0), parts.value(1)};
    }
    // Message id -> opened text; a message that did not open maps to "-".
    QMap<QString, QString> open(const QString& chat) {
        QMap<QString, QString> out;
        for (const QJsonValue& v : mustList(QStringLiteral("open ") + chat)) {
            const QJsonValue t = v[QLatin1String("t")];
            out.insert(v[QLatin1String("id")].toString(), t.isString() ? t.toString() : QStringLiteral("-"));
        }
        return out;
    }
    QString openText(const QString& kind, const QString& chat, const QString& sender, const QString& cipher) {
        return must(QStringLiteral("opentext %1 %2 %3 %4").arg(kind, chat, sender, cipher));
    }

    // The ids of `count` plain messages "<text> 1".."<text> count".
    QStringList post(const QString& chat, int count, const QString& text) {
        return must(QStringLiteral("post %1 %2 %3").arg(chat).arg(count).arg(text))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    // Message id -> what this device opened of it (payload and file).
    QMap<QString, QJsonObject> openAll(const QString& chat) {
        QMap<QString, QJsonObject> out;
        const QByteArray json = QByteArray::fromBase64(must(QStringLiteral("openall ") + chat).toLatin1());
        for (const QJsonValue& v : QJsonDocument::fromJson(json).array())
            out.insert(v[QLatin1String("id")].toString(), v.toObject());
        return out;
    }
    // The stored object as "<sha> <length>", or the refusal.
    QString fetch(const QString& path) { return ask(QStringLiteral("fetch ") + path); }

    QString id;
    QString email;

private:
    QProcess process_;
};
