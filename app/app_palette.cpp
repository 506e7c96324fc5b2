/*
 * Supplies the colour palettes, the lookup by id, and a few light-mode tints computed from a
 * palette's main colour. The tints are blended on each call and not stored, so editing an entry's
 * red value changes them too. Callers get references into one static list, which is built on first
 * use and never altered.
 */
#include "app/app_palette.h"

#include <cmath>

QColor lerpColor(const QColor& a, const QColor& b, double t) {
    // Rounds to the nearest whole value: halfway from 0 to 255 is 127.5, which gives 128. t isn't
    // clamped, so a value outside 0 to 1 can push a channel out of the 0 to 255 range that QColor
    // accepts.
    auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()),
                  mix(a.alpha(), b.alpha()));
}

QColor AppPalette::lightHeader() const {
    // White with 7.5 % of the colour mixed in: 0xFFEE0000 gives 254, 236, 236.
    return lerpColor(Qt::white, QColor::fromRgba(red), 0.075);
}

QColor AppPalette::lightPaper() const {
    // Starts from a fixed near-white and moves only 2.2 % towards the colour, so 0xFFEE0000 gives
    // 247, 242, 244.
    return lerpColor(QColor::fromRgba(0xFFF7F7F9), QColor::fromRgba(red), 0.022);
}

QColor AppPalette::mineSoftLight() const {
    // The arguments run the other way here: 0.86 of the way to white leaves 14 % of the colour, so
    // 0xFFEE0000 gives 253, 219, 219.
    return lerpColor(QColor::fromRgba(red), Qt::white, 0.86);
}

const QList<AppPalette>& appPalettes() {
    // The values fill AppPalette in the order of its members. The colours all have the same type,
    // so reordering the members without the rows would swap colours with no compile error.
    static const QList<AppPalette> list{
        {QStringLiteral("velkaro"), QStringLiteral("Velkaro"), 0xFFEE0000, 0xFFD40000, 0xFFA60000, 0xFFFCE3E3,
         0xFFF56E6E, 0xFFD40000, 0xFFA60000, 0xFFEDEEF1, 0xFFF2F2F2, 0xFF151515, 0xFF1F1F1F, 0xFF292929,
         0xFF383838},
        {QStringLiteral("oceano"), QStringLiteral("Océano"), 0xFF1A7FE0, 0xFF0B63BE, 0xFF0A4A8C, 0xFFE1EEFB,
         0xFF7AB8F5, 0xFF0B63BE, 0xFF0E4F92, 0xFFE5EDF6, 0xFFEBF1F8, 0xFF0D131A, 0xFF141C25, 0xFF1C2631,
         0xFF2A3644},
        {QStringLiteral("bosque"), QStringLiteral("Bosque"), 0xFF2E8B3E, 0xFF237032, 0xFF1B5226, 0xFFE2F2E5,
         0xFF7FCB8A, 0xFF237032, 0xFF1E5A29, 0xFFE8EFE5, 0xFFEBF2EC, 0xFF0F1510, 0xFF151D16, 0xFF1E281F,
         0xFF2B372C},
        {QStringLiteral("lavanda"), QStringLiteral("Lavanda"), 0xFF7655D6, 0xFF5E40BE, 0xFF452F8C, 0xFFEDE7FB,
         0xFFB09CF2, 0xFF5E40BE, 0xFF4A3399, 0xFFECE7F5, 0xFFF0ECF8, 0xFF13111A, 0xFF1A1724, 0xFF241F31,
         0xFF332B44},
        {QStringLiteral("atardecer"), QStringLiteral("Atardecer"), 0xFFF06418, 0xFFCC4F0B, 0xFF993A07,
         0xFFFDEBDF, 0xFFFFA06A, 0xFFCC4F0B, 0xFFA2400B, 0xFFF3EBE3, 0xFFF7EEE8, 0xFF17120F, 0xFF1F1814,
         0xFF2A211B, 0xFF3A2E26},
        {QStringLiteral("flor"), QStringLiteral("Flor"), 0xFFE0407A, 0xFFBE2C61, 0xFF8E1F48, 0xFFFBE4EC,
         0xFFF590B6, 0xFFBE2C61, 0xFF962250, 0xFFF4E9EE, 0xFFF7ECF1, 0xFF170F13, 0xFF20151B, 0xFF2B1D24,
         0xFF3B2932},
        {QStringLiteral("laguna"), QStringLiteral("Laguna"), 0xFF119A96, 0xFF0B7C79, 0xFF085C5A, 0xFFDDF3F2,
         0xFF64D2CD, 0xFF0B7C79, 0xFF0A6260, 0xFFE3EEED, 0xFFE9F3F2, 0xFF0C1515, 0xFF121D1D, 0xFF1A2828,
         0xFF273737},
        {QStringLiteral("grafito"), QStringLiteral("Grafito"), 0xFF5B5F66, 0xFF3A3D42, 0xFF2A2C30, 0xFFE8E9EB,
         0xFFC4C7CC, 0xFF3A3D42, 0xFF3F434A, 0xFFEBEBEE, 0xFFEDEDEF, 0xFF111214, 0xFF18191C, 0xFF222428,
         0xFF303338},
        {QStringLiteral("graphene"), QStringLiteral("Graphene"), 0xFF4A8CF7, 0xFF1F6FE5, 0xFF1A4F9E,
         0xFFE3EDFD, 0xFF8AB4F8, 0xFF1F6FE5, 0xFF2B5DA8, 0xFFEEF0F3, 0xFFECEEF1, 0xFF0B0C0E, 0xFF131518,
         0xFF1C1F23, 0xFF2A2E34},
        {QStringLiteral("terminal"), QStringLiteral("Terminal"), 0xFF19C25A, 0xFF13863F, 0xFF0B4D25,
         0xFFDCEBD9, 0xFF3CFF7E, 0xFF1E5E35, 0xFF0E3B21, 0xFFE4E7DC, 0xFFE8EBE1, 0xFF020403, 0xFF070B08,
         0xFF0D1510, 0xFF16261B},
    };
    return list;
}

const AppPalette& paletteById(const QString& id) {
    const auto& list = appPalettes();
    for (const auto& p : list)
        if (p.id == id) return p;
    // Also reached for an empty id. The list always has entries, so front() is valid.
    return list.front();
}
