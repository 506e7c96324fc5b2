#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// A user broadcast on its way to a topic's subscribers.
struct RealtimeBroadcast {
    QString topic;
    QJsonValue event;  // normally a string
    QJsonValue payload;
    bool raw = false;  // payload is `bytes` (a binary frame's)
    QByteArray bytes;
};
