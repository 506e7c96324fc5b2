/*
 * Turns the current palette, bubble colour and font settings into a light or dark look. build()
 * fills a ThemeData, with the style sheet last because it reads the colours set before it, and
 * apply() puts the result on the QApplication. Custom-painted views can skip ThemeData and ask the
 * static colour roles, passing a flag or a widget whose brightness isDark() works out. These roles
 * read the settings on each call, whereas the application's palette and style sheet need a new
 * build() and apply() after a change.
 */
#include "app/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>
#include <algorithm>

#include "app/app_font.h"
#include "app/assets_path.h"
#include "app/bubble_color.h"
#include "app/bubble_option.h"
#include "app/theme_palette.h"
#include "app/widgets/kit/velkaro_style.h"

namespace {

// The alpha byte counts here: QColor's own QRgb constructor would ignore it and turn 0x22000000
// into opaque black. Literals for solid colours therefore start with FF.
QColor rgb(QRgb v) {
    return QColor::fromRgba(v);
}

const AppPalette& P() {
    return ThemePalette::instance().palette();
}

// "#AARRGGBB" is not what style sheets read; rgba() is.
QString css(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Keeps the platform font as it was at the first call. That call has to come before
// QApplication::setFont(), or textFont() would start from the theme's own font and have no way
// back.
QFont& systemFont() {
    static QFont font = QApplication::font();
    return font;
}

// Reads dark, scheme and colors, so build() fills these first; palette and font are not used.
// Widgets opt in through dynamic properties such as variant or velkaroBare. Qt matches those when
// it polishes a widget, so a property changed later needs a repolish to show.
QString styleSheetFor(const ThemeData& t) {
    const auto& c = t.colors;
    const auto& s = t.scheme;
    QString q;
    q += QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit[velkaroField=\"true\"] {"
             " background: %1; color: %2; border: 2px solid transparent; border-radius: 12px;"
             " padding: 10px 14px; selection-background-color: %3; selection-color: white; }"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit[velkaroField=\"true\"]:focus { border-color: "
             "%4; }"
             "QLineEdit:disabled, QPlainTextEdit:disabled { color: %5; }")
             .arg(css(c.field), css(c.text), css(s.primary), css(rgb(P().red)), css(c.muted));
    // Fields inside the labelled field paint their own frame.
    q += QStringLiteral(
        "QLineEdit[velkaroBare=\"true\"], QPlainTextEdit[velkaroBare=\"true\"] {"
        " background: transparent; border: none; padding: 0px; border-radius: 0px; }");
    // Hover and pressed shades are derived from the fill, so they follow the palette. The 48px and
    // 14px repeat kButtonMinHeight and kButtonRadius as literals.
    q += QStringLiteral(
             "QPushButton[variant=\"filled\"] { background: %1; color: white; min-height: 48px; border: none;"
             " border-radius: 14px; padding: 0px 22px; font-size: 15px; font-weight: bold; }"
             "QPushButton[variant=\"filled\"]:hover { background: %2; }"
             "QPushButton[variant=\"filled\"]:pressed { background: %3; }"
             "QPushButton[variant=\"filled\"]:disabled { background: %4; color: %5; }")
             .arg(css(c.filledButton), css(c.filledButton.lighter(110)), css(c.filledButton.darker(112)),
                  css(c.line), css(c.muted));
    // 46px of content plus the 1px border above and below gives 48px, level with the borderless
    // filled button.
    q += QStringLiteral(
             "QPushButton[variant=\"outlined\"] { background: transparent; color: %1; min-height: 46px;"
             " border: 1px solid %2; border-radius: 14px; padding: 0px 22px; font-size: 15px;"
             " font-weight: bold; }"
             "QPushButton[variant=\"outlined\"]:hover { background: %3; }"
             "QPushButton[variant=\"outlined\"]:disabled { color: %4; }")
             .arg(css(c.text), css(c.outlinedBorder), css(c.field), css(c.muted));
    // Rule order matters: the danger, muted and disabled selectors weigh the same, so the last
    // match wins and a disabled danger button turns muted. danger() is asked directly because
    // ComponentColors has no such role.
    q += QStringLiteral(
             "QPushButton[variant=\"text\"] { background: transparent; color: %1; border: none;"
             " border-radius: 14px; padding: 8px 14px; min-height: 24px; font-size: 14px; font-weight: 500; }"
             "QPushButton[variant=\"text\"]:hover { background: %2; }"
             "QPushButton[variant=\"text\"][danger=\"true\"] { color: %3; }"
             "QPushButton[variant=\"text\"][muted=\"true\"] { color: %4; }"
             "QPushButton[variant=\"text\"]:disabled { color: %4; }"
             "QLabel[muted=\"true\"] { color: %4; }")
             .arg(css(c.textButton), css(c.field), css(VelkaroTheme::danger(t.dark)), css(c.muted));
    q +=
        QStringLiteral(
            "QPushButton[variant=\"chip\"] { background: %1; color: %2; border: 1px solid %3;"
            " border-radius: 16px; padding: 0px 14px; min-height: 30px; font-size: 13px; font-weight: bold; }"
            "QPushButton[variant=\"chip\"]:checked { background: %4; color: %5; border-color: %4; }")
            .arg(css(c.chip), css(c.chipText), css(c.chipBorder), css(c.chipSelected),
                 css(c.chipSelectedText));
    q += QStringLiteral(
             "QPushButton[variant=\"row\"] { background: transparent; color: %1; border: none; text-align: "
             "left;"
             " border-radius: 12px; padding: 12px 16px; font-size: 15px; }"
             "QPushButton[variant=\"row\"]:hover { background: %2; }")
             .arg(css(c.text), css(c.field));
    q += QStringLiteral(
             "QPushButton[variant=\"icon\"] { background: transparent; border: none; border-radius: 20px;"
             " min-width: 40px; min-height: 40px; padding: 0px; }"
             "QPushButton[variant=\"icon\"]:hover { background: %1; }")
             .arg(css(c.field));
    QColor thumb = c.scrollThumb;
    thumb.setAlphaF(0.7);
    q += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 6px; margin: 0px; }"
             "QScrollBar:horizontal { background: transparent; height: 6px; margin: 0px; }"
             "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
             "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 24px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
             .arg(css(thumb));
    q += QStringLiteral(
             "QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 16px; padding: 8px "
             "0px; }"
             "QMenu::item { padding: 8px 20px; margin: 0px 6px; border-radius: 10px; }"
             "QMenu::item:selected { background: %4; }"
             "QMenu::separator { height: 1px; background: %3; margin: 4px 0px; }")
             .arg(css(c.menu), css(c.text), css(c.line), css(c.field));
    q += QStringLiteral(
             "QToolTip { background: %1; color: white; border: none; border-radius: 8px; padding: 4px 8px;"
             " font-size: 12px; }")
             .arg(css(c.tooltip));
    q += QStringLiteral(
             "QProgressBar { background: %1; border: none; border-radius: 2px; max-height: 4px; }"
             "QProgressBar::chunk { background: %2; border-radius: 2px; }")
             .arg(css(c.line), css(c.progress));
    // Child and grandchild of the scroll area are its viewport and content widget. Left alone, the
    // content would fill its own background and cover what lies behind.
    q += QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    q += QStringLiteral("QFrame[velkaroDivider=\"true\"] { background: %1; border: none; max-height: 1px; }")
             .arg(css(c.line));
    return q;
}

}  // namespace

// Secondary, error and outline are literals and stay put when the palette changes; the red roles
// come from the palette. Text, muted, line and field come from the role functions, which
// components() uses too, so both agree.
ColorScheme VelkaroTheme::scheme(bool dark) {
    const auto& p = P();
    const QColor T = text(dark);
    const QColor M = muted(dark);
    const QColor L = line(dark);
    const QColor F = field(dark);
    ColorScheme s;
    s.primary = rgb(dark ? p.red : p.redStrong);
    s.onPrimary = Qt::white;
    s.secondary = rgb(dark ? 0xFFF2F2F2 : 0xFF16181D);
    s.onSecondary = dark ? rgb(0xFF16181D) : QColor(Qt::white);
    s.error = rgb(0xFFC9190B);
    s.onError = Qt::white;
    s.surface = dark ? rgb(p.backgroundDark) : QColor(Qt::white);
    s.onSurface = T;
    s.primaryContainer = rgb(dark ? p.redDeep : p.redSoft);
    s.onPrimaryContainer = dark ? QColor(Qt::white) : rgb(p.redDeep);
    s.surfaceContainerLow = dark ? rgb(p.dark1) : QColor(Qt::white);
    s.surfaceContainer = s.surfaceContainerLow;
    s.surfaceContainerHigh = rgb(dark ? p.dark1 : p.chatLight);
    s.surfaceContainerHighest = F;
    s.onSurfaceVariant = M;
    s.outline = rgb(dark ? 0xFF4D4D4D : 0xFFC7C7C7);
    s.outlineVariant = L;
    return s;
}

ComponentColors VelkaroTheme::components(bool dark) {
    const auto& p = P();
    ComponentColors c;
    c.page = paper(dark);
    c.text = text(dark);
    c.muted = muted(dark);
    c.line = line(dark);
    c.field = field(dark);
    c.topBar = dark ? rgb(p.dark1) : c.page;
    c.topBarShadow = dark ? QColor(Qt::transparent) : rgb(0x22000000);
    c.topBarBorder = dark;
    c.fab = rgb(dark ? p.red : p.redStrong);
    c.filledButton = rgb(p.red);
    c.outlinedBorder = rgb(dark ? 0xFF4D4D4D : 0xFFDADCE2);
    c.textButton = rgb(dark ? p.redOnDark : p.redStrong);
    c.chip = dark ? QColor(Qt::transparent) : QColor(Qt::white);
    c.chipSelected = rgb(dark ? 0xFFF2F2F2 : 0xFF16181D);
    c.chipBorder = rgb(dark ? 0xFF4D4D4D : 0xFFDADCE2);
    c.chipText = c.text;
    c.chipSelectedText = dark ? rgb(0xFF16181D) : QColor(Qt::white);
    c.switchTrack = rgb(p.redStrong);
    c.switchThumb = Qt::white;
    c.snackBar = rgb(dark ? p.dark3 : 0xFF16181D);
    c.snackAction = rgb(p.redOnDark);
    c.snackText = Qt::white;
    c.dialog = dark ? rgb(p.dark1) : QColor(Qt::white);
    c.menu = dark ? rgb(p.dark2) : QColor(Qt::white);
    c.menuShadow = dark ? QColor(Qt::transparent) : rgb(0x33000000);
    c.tooltip = rgb(dark ? p.dark3 : 0xFF4D4D4D);
    c.progress = rgb(dark ? p.red : p.redStrong);
    c.radio = rgb(dark ? p.redOnDark : p.redStrong);
    c.checkBox = rgb(dark ? p.red : p.redStrong);
    c.scrollThumb = rgb(dark ? 0xFF686C74 : 0xFFC7C7C7);
    c.badge = rgb(p.red);
    // Both copy dialog, which has to be set above; changing dialog moves all three.
    c.sheet = c.dialog;
    c.card = c.dialog;
    c.cardShadow = dark ? QColor(Qt::transparent) : rgb(0x1A1B1F2A);
    return c;
}

ThemeData VelkaroTheme::build(bool dark) {
    ThemeData t;
    t.dark = dark;
    t.scheme = scheme(dark);
    t.colors = components(dark);
    const auto& c = t.colors;

    QPalette pal;
    pal.setColor(QPalette::Window, c.page);
    pal.setColor(QPalette::WindowText, c.text);
    pal.setColor(QPalette::Base, c.page);
    pal.setColor(QPalette::AlternateBase, c.field);
    pal.setColor(QPalette::Text, c.text);
    pal.setColor(QPalette::PlaceholderText, c.muted);
    pal.setColor(QPalette::Button, c.field);
    pal.setColor(QPalette::ButtonText, c.text);
    pal.setColor(QPalette::BrightText, Qt::white);
    pal.setColor(QPalette::Highlight, t.scheme.primary);
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::ToolTipBase, c.tooltip);
    pal.setColor(QPalette::ToolTipText, Qt::white);
    pal.setColor(QPalette::Link, accentText(dark));
    pal.setColor(QPalette::LinkVisited, accentText(dark));
    pal.setColor(QPalette::Light, c.field);
    pal.setColor(QPalette::Midlight, c.line);
    pal.setColor(QPalette::Mid, c.line);
    pal.setColor(QPalette::Dark, t.scheme.outline);
    pal.setColor(QPalette::Shadow, QColor(0, 0, 0, 80));
    // A role set without a group fills the active, inactive and disabled groups, so the disabled
    // colours have to come after the lines above or be overwritten. They are the text colour at 38
    // % opacity.
    QColor disabled = c.text;
    disabled.setAlphaF(0.38);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, disabled);
    t.palette = pal;

    t.font = textFont(14);
    t.styleSheet = styleSheetFor(t);
    return t;
}

// Needs a running QApplication. The style sheet goes last: setting it repolishes the widgets,
// which then find the new palette and font in place.
void VelkaroTheme::apply(const ThemeData& theme) {
    ensureFonts();
    (void)systemFont();  // remember the platform font before the first change
    if (!qobject_cast<VelkaroStyle*>(QApplication::style())) QApplication::setStyle(new VelkaroStyle);
    QApplication::setPalette(theme.palette);
    QApplication::setFont(theme.font);
    qApp->setStyleSheet(theme.styleSheet);
}

// Walks from the widget itself up through its parents, and the nearest one carrying the property
// decides. The walk crosses window borders, so a dialog follows its parent's subtree. A null
// context goes straight to the application palette.
bool VelkaroTheme::isDark(const QWidget* context) {
    // A subtree drawn in a fixed theme says so with this property. Widget palettes are no guide:
    // style sheets give widgets palettes of their own (a transparent background reads as dark).
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        const QVariant fixed = w->property(kFixedDarkProperty);
        // An unset property is invalid, while a stored false is a real answer that pins the
        // subtree to light.
        if (fixed.isValid()) return fixed.toBool();
    }
    // Window holds the page colour once apply() has run. Lightness goes from 0 to 255, so white
    // counts as light.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

QColor VelkaroTheme::muted(bool dark) {
    return rgb(dark ? 0xFFA3A3A3 : 0xFF686C74);
}
QColor VelkaroTheme::danger(bool dark) {
    return rgb(dark ? 0xFFFF6B61 : 0xFFC9190B);
}
QColor VelkaroTheme::field(bool dark) {
    return rgb(dark ? P().dark2 : P().fieldLight);
}
QColor VelkaroTheme::line(bool dark) {
    return rgb(dark ? P().dark3 : 0xFFE9E9EE);
}
QColor VelkaroTheme::bar(bool dark) {
    return dark ? rgb(P().dark1) : QColor(Qt::white);
}
QColor VelkaroTheme::paper(bool dark) {
    return dark ? rgb(P().backgroundDark) : P().lightPaper();
}
QColor VelkaroTheme::chatBackground(bool dark) {
    return rgb(dark ? P().backgroundDark : P().chatLight);
}
QColor VelkaroTheme::accentText(bool dark) {
    return rgb(dark ? P().redOnDark : P().redStrong);
}
QColor VelkaroTheme::otherBubble(bool dark) {
    return dark ? rgb(P().dark2) : QColor(Qt::white);
}
// Never stands out from the bubble: it equals the fill in dark mode and is transparent in light
// mode.
QColor VelkaroTheme::otherBubbleBorder(bool dark) {
    return dark ? rgb(P().dark2) : QColor(Qt::transparent);
}
QColor VelkaroTheme::text(bool dark) {
    return rgb(dark ? 0xFFF2F2F2 : 0xFF16181D);
}

// Dark mode gives nullopt rather than a transparent colour. Opacity is clamped to the range
// setAlphaF() expects, so 1.4 becomes 1.
std::optional<SoftShadow> VelkaroTheme::softShadow(bool dark, double alpha, qreal blur) {
    if (dark) return std::nullopt;
    QColor c = rgb(0xFF1B1F2A);
    c.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return SoftShadow{c, QPointF(0, 1.5), blur};
}

bool VelkaroTheme::mineSoft(bool dark) {
    return !dark && BubbleColor::instance().value() < 1;
}

// Index 0 and below mean the palette's own bubble colour; higher ones pick from bubbleOptions(),
// with 12 ending up at 9. That list therefore needs at least ten entries.
QColor VelkaroTheme::bubbleColorFor(int index, bool dark) {
    if (index <= 0) return rgb(dark ? P().mineDark : P().mineLight);
    const auto& option = bubbleOptions().at(std::clamp(index, 0, 9));
    return rgb(dark ? option.dark : option.light);
}

// In light mode with index 0 the pale colour returns first, so mineLight is not reached from here;
// bubbleColorFor(0, false) still gives it.
QColor VelkaroTheme::mineBubble(bool dark) {
    if (mineSoft(dark)) return P().mineSoftLight();
    return bubbleColorFor(BubbleColor::instance().value(), dark);
}

// Runs from y = 0 to height, so callers pass the height they paint. The lower end is the plain
// mineBubble() colour; the top moves toward white, by 0.12 in light mode and 0.06 in dark.
std::optional<QLinearGradient> VelkaroTheme::mineGradient(bool dark, qreal height) {
    if (mineSoft(dark)) return std::nullopt;
    const QColor base = mineBubble(dark);
    QLinearGradient g(0, 0, 0, height);
    g.setColorAt(0, lerpColor(base, Qt::white, dark ? 0.06 : 0.12));
    g.setColorAt(1, base);
    return g;
}

// The static's initializer runs once and its result stays for the life of the process, so a failed
// first call is not retried. A QGuiApplication has to exist by then.
bool VelkaroTheme::ensureFonts() {
    static const bool loaded = [] {
        bool any = false;
        for (const char* file : {"RedHatText-400.ttf", "RedHatText-500.ttf", "RedHatText-700.ttf",
                                 "RedHatDisplay-700.ttf", "RedHatDisplay-900.ttf"}) {
            const int id =
                QFontDatabase::addApplicationFont(assetPath(QStringLiteral("fonts/") + QLatin1String(file)));
            // addApplicationFont() returns -1 on failure. It is called in its own statement, so
            // the short circuit of || does not skip files after the first success.
            any = any || id >= 0;
        }
        return any;
    }();
    return loaded;
}

// Starts from the remembered platform font, not the application's current one, so an option
// without a text family, or with one that did not load, gives the platform's look. ensureFonts()
// precedes hasFamily() because shipped families are unknown until registered.
QFont VelkaroTheme::textFont(int pixelSize, int weight) {
    QFont f = systemFont();
    const auto& option = AppFont::instance().font();
    if (option.textFamily && ensureFonts() && QFontDatabase::hasFamily(*option.textFamily))
        f.setFamily(*option.textFamily);
    f.setPixelSize(pixelSize);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// Falls back in two steps: without a usable display family the text family stays, and without that
// the platform font. Size and weight carry over.
QFont VelkaroTheme::displayFont(int pixelSize, int weight) {
    QFont f = textFont(pixelSize, weight);
    const auto& option = AppFont::instance().font();
    if (option.displayFamily && ensureFonts() && QFontDatabase::hasFamily(*option.displayFamily))
        f.setFamily(*option.displayFamily);
    return f;
}

// Levels outside 1 to 3, including 0 and negatives, get the smallest heading, 20px.
QFont VelkaroTheme::heading(int level) {
    switch (level) {
        case 1:
            return displayFont(32, QFont::Black);
        case 2:
            return displayFont(26, QFont::Black);
        case 3:
            return displayFont(22);
        default:
            return displayFont(20);
    }
}
