/*
 * Builds the bubble colours once and returns a reference to that list. The user's choice is saved
 * as a position, so new colours belong at the end: inserting or reordering entries would change
 * what a saved index selects.
 */
#include "app/bubble_option.h"

const QList<BubbleOption>& bubbleOptions() {
    static const QList<BubbleOption> list{
        {QStringLiteral("Del tema"), 0xFFD40000, 0xFFA60000},  // never read: index 0 takes the palette's
        {QStringLiteral("Rojo"), 0xFFD40000, 0xFFA60000},
        {QStringLiteral("Azul"), 0xFF0066CC, 0xFF004D99},
        {QStringLiteral("Morado"), 0xFF5E40BE, 0xFF4A3399},
        {QStringLiteral("Verde"), 0xFF3D7317, 0xFF2E5711},
        {QStringLiteral("Turquesa"), 0xFF1F6F6F, 0xFF175454},
        {QStringLiteral("Naranja"), 0xFFB35900, 0xFF8F4700},
        {QStringLiteral("Rosa"), 0xFFC2185B, 0xFF8E1245},
        {QStringLiteral("Índigo"), 0xFF3949AB, 0xFF283593},
        {QStringLiteral("Grafito"), 0xFF4D4D4D, 0xFF3A3A3A},
    };
    return list;
}
