#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <map>

#include "platform/async/clock.h"
#include "platform/async/lifetime.h"
#include "platform/async/subscription.h"

// The updates of this device's live shares: every share sends a fresh position each period
// until the first tick after its end, or until it is stopped. A share whose update is refused
// because its place could only go out in clear ends at once and the user is told.
class LiveLocationUpdates {
public:
    static constexpr std::chrono::seconds kPeriod{20};

    struct Position {
        double lat = 0;
        double lng = 0;
        double accuracy = 0;
    };
    struct Hooks {
        // A fresh fix of the device.
        std::function<QCoro::Task<Position>()> position;
        std::function<QCoro::Task<>(QString messageId, Position at)> update;
        // Ends the share on the backend.
        std::function<QCoro::Task<>(QString messageId)> end;
        // Sends to ChatService.
        static Hooks service(std::function<QCoro::Task<Position>()> position);
    };

    explicit LiveLocationUpdates(Hooks hooks, Clock& clock = Clock::system());

    // Replaces a share already running for the message. The first update goes one period later.
    void start(const QString& messageId, const QDateTime& until);
    // Stops here first, then ends the share on the backend; a failure of that reaches the caller.
    QCoro::Task<> stop(QString messageId);
    bool isSharing(const QString& messageId) const { return shares_.count(messageId) != 0; }

    // A share started or ended here.
    std::function<void()> onChange;
    // A share ended by a refusal, with the sentence to show.
    std::function<void(const QString& messageId, const QString& sentence)> onRefused;

private:
    struct Share {
        QDateTime until;
        quint64 generation = 0;
        bool updating = false;
        Subscription timer;
    };
    void arm(const QString& messageId);
    void tick(const QString& messageId);
    QCoro::Task<> send(QString messageId, quint64 generation);
    void stopLocal(const QString& messageId);
    void changed();

    Hooks hooks_;
    Clock& clock_;
    std::map<QString, Share> shares_;
    quint64 generations_ = 0;
    Lifetime life_;
};
