/*
 * Provides the font choices from a list built once and finds one by exact, case-sensitive id. Both
 * functions return references into that static list; an unknown or empty id gives "redhat".
 */
#include "app/font_option.h"

const QList<FontOption>& fontOptions() {
    static const QList<FontOption> list{
        {QStringLiteral("redhat"), QStringLiteral("Red Hat"), QStringLiteral("Red Hat Text"),
         QStringLiteral("Red Hat Display"), QStringLiteral("La de siempre de Velkaro")},
        {QStringLiteral("system"), QStringLiteral("Del sistema"), std::nullopt, std::nullopt,
         QStringLiteral("La del teléfono u ordenador")},
    };
    return list;
}

const FontOption& fontById(const QString& id) {
    const auto& list = fontOptions();
    for (const auto& f : list)
        if (f.id == id) return f;
    return list.front();
}
