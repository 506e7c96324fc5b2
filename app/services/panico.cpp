/*
 * Holds one callback for the whole process; registering again replaces it, and an empty function
 * counts as not registered.
 */
#include "app/services/panico.h"

namespace {

std::function<QCoro::Task<>()>& notice() {
    static std::function<QCoro::Task<>()> callback;
    return callback;
}

}  // namespace

QCoro::Task<bool> Panico::coincide(QString) {
    co_return false;
}

void Panico::registerNotice(std::function<QCoro::Task<>()> onNotice) {
    notice() = std::move(onNotice);
}

bool Panico::registered() {
    return bool(notice());
}
