/*
 * Keeps the chosen bubble index as an observable value and in the preferences, carrying a choice
 * over from the older key when the newer one is absent.
 */
#include "app/bubble_color.h"

#include "platform/async/errors.h"
#include "platform/prefs/prefs.h"

namespace {
const QString kKey = QStringLiteral("bubble_color_v2");
const QString kLegacyKey = QStringLiteral("bubble_color");
}  // namespace

BubbleColor& BubbleColor::instance() {
    static auto* holder = new BubbleColor;
    return *holder;
}

QCoro::Task<> BubbleColor::load() {
    auto& prefs = Prefs::instance();
    // Once the new key exists, even holding 0, the old one is no longer read, so the shift can't
    // be applied twice.
    if (const auto stored = prefs.getInt(kKey)) {
        Observable<int>::set(static_cast<int>(*stored));
        co_return;
    }
    const qint64 legacy = prefs.getInt(kLegacyKey).value_or(0);
    // An old 3 becomes 4, while an old 0 or an absent key gives 0.
    const int value = legacy == 0 ? 0 : static_cast<int>(legacy + 1);
    Observable<int>::set(value);
    if (!prefs.setInt(kKey, value)) throw UserError(QStringLiteral("No se pudo guardar el ajuste."));
}

QCoro::Task<> BubbleColor::set(int index) {
    Observable<int>::set(index);
    if (!Prefs::instance().setInt(kKey, index))
        throw UserError(QStringLiteral("No se pudo guardar el ajuste."));
    co_return;
}
