/*
 * Each hook is a coroutine whose body is a bare co_return, so an awaiting caller carries on at
 * once and the arguments of callStarted() go unused.
 */
#include "app/services/background_connection.h"

BackgroundConnection& BackgroundConnection::instance() {
    static BackgroundConnection connection;
    return connection;
}

QCoro::Task<> BackgroundConnection::load() {
    co_return;
}

QCoro::Task<> BackgroundConnection::callStarted(QString, bool) {
    co_return;
}

QCoro::Task<> BackgroundConnection::callEnded() {
    co_return;
}

QCoro::Task<> BackgroundConnection::refreshBattery() {
    co_return;
}

QCoro::Task<> BackgroundConnection::stop() {
    co_return;
}
