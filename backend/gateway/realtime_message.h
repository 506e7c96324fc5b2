#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// One Phoenix message, whichever envelope carried it. `joinRef` and `ref` are null when absent.
// A user broadcast pushed in a binary frame with raw bytes keeps them in `bytes` (payload stays null).
struct RealtimeMessage {
    QJsonValue joinRef;
    QJsonValue ref;
    QString topic;
    QString event;
    QJsonValue payload;

    bool rawBroadcast = false;  // a binary broadcast whose user payload is bytes, not JSON
    QString userEvent;          // the broadcast's own event, for binary pushes
    QByteArray bytes;

    QString refText() const { return ref.isString() ? ref.toString() : QString(); }
};
