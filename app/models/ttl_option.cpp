/*
 * Holds the fixed list of disappearing-message times and turns a time into its label, looking in
 * that list first.
 */
#include "app/models/ttl_option.h"

const QList<TtlOption>& ttlOptions() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<TtlOption> options = {
        {QStringLiteral("Desactivados"), std::nullopt},
        {QStringLiteral("30 segundos"), 30},
        {QStringLiteral("5 minutos"), 300},
        {QStringLiteral("1 hora"), 3600},
        {QStringLiteral("1 día"), 86400},
        {QStringLiteral("1 semana"), 604800},
        {QStringLiteral("4 semanas"), 2419200},
    };
    return options;
}

QString ttlLabel(std::optional<int> seconds) {
    for (const TtlOption& option : ttlOptions()) {
        // Two empty optionals compare equal, so "off" finds its label here and never reaches the
        // dereference below.
        if (option.seconds == seconds) return option.label;
    }
    const int s = *seconds;  // none is one of the fixed choices
    // Whole units, rounded down: 7200 gives "2 h", and so does 9000.
    if (s < 3600) return QString::number(s / 60) + QStringLiteral(" min");
    if (s < 86400) return QString::number(s / 3600) + QStringLiteral(" h");
    return QString::number(s / 86400) + QStringLiteral(" días");
}
