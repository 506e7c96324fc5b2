#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <functional>
#include <memory>

#include "platform/async/clock.h"
#include "platform/async/errors.h"
#include "platform/async/stream.h"
#include "platform/log/log_sink.h"

namespace retry_detail {

// The delay series: 2, 4, 8, 16, then 30 seconds.
inline int nextDelayAfter(int seconds) {
    return seconds < 15 ? seconds * 2 : 30;
}

// A stream counts as healthy again only after this long without a failure.
inline constexpr std::chrono::seconds kHealthyAfter{30};

}  // namespace retry_detail

// A backend stream that is reopened after errors or a closed channel, with growing pauses.
// The listener sees only data: never an error, never an end.
template <typename T>
Stream<T> retrying(std::function<Stream<T>()> open, QString label, Clock& clock = Clock::system()) {
    return Stream<T>([open = std::move(open), label = std::move(label), &clock](Sink<T> sink) {
        struct State {
            Sink<T> sink;
            Subscription current;
            Subscription retryTimer;
            Subscription healthyTimer;
            int nextDelay = 2;
            int generation = 0;  // events of a replaced subscription are ignored
            bool closed = false;
        };
        auto state = std::make_shared<State>();
        state->sink = std::move(sink);
        std::weak_ptr<State> weak = state;

        auto subscribe = std::make_shared<std::function<void()>>();
        auto retry = [weak, subscribe, label, &clock](const QString& reason) {
            auto s = weak.lock();
            if (!s || s->closed || s->retryTimer.active()) return;
            logLine(QStringLiteral("%1: %2, reintento en %3s").arg(label, reason).arg(s->nextDelay));
            s->healthyTimer.cancel();
            // We may be inside a callback of the old subscription: cancel it once that has returned.
            ++s->generation;
            auto old = std::make_shared<Subscription>(std::move(s->current));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [old] { old->cancel(); }, Qt::QueuedConnection);
            s->retryTimer = clock.after(std::chrono::seconds(s->nextDelay), [subscribe] { (*subscribe)(); });
            s->nextDelay = retry_detail::nextDelayAfter(s->nextDelay);
        };
        *subscribe = [weak, open, retry, &clock] {
            auto s = weak.lock();
            if (!s || s->closed) return;
            s->retryTimer = Subscription();
            const int generation = ++s->generation;
            auto current = [weak, generation] {
                auto st = weak.lock();
                return st && !st->closed && st->generation == generation ? st : nullptr;
            };
            // A throwing open() is one more failure to retry; it must not escape into a timer's
            // callback, where it would end the process.
            Stream<T> opened;
            try {
                opened = open();
            } catch (...) {
                retry(QStringLiteral("no se pudo abrir (") + errorMessage(std::current_exception()) +
                      QLatin1Char(')'));
                return;
            }
            s->current = opened.listen(
                [current, weak, &clock](const T& value) {
                    auto st = current();
                    if (!st) return;
                    if (!st->healthyTimer.active() && st->nextDelay != 2) {
                        st->healthyTimer = clock.after(retry_detail::kHealthyAfter, [weak] {
                            if (auto t = weak.lock()) t->nextDelay = 2;
                        });
                    }
                    if (st->sink.onData) st->sink.onData(value);
                },
                [current, retry](std::exception_ptr error) {
                    if (current())
                        retry(QStringLiteral("se cortó (") + errorMessage(error) + QLatin1Char(')'));
                },
                [current, retry] {
                    if (current()) retry(QStringLiteral("el servidor cerró el canal"));
                });
        };
        (*subscribe)();

        return Subscription([state, subscribe] {
            state->closed = true;
            state->retryTimer.cancel();
            state->healthyTimer.cancel();
            state->current.cancel();
            *subscribe = nullptr;  // breaks the cycle through the captured function
        });
    });
}
