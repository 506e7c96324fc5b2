#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPalette>
#include <QPointF>
#include <QString>
#include <optional>

class QWidget;

// The roles of one built theme's colour scheme.
struct ColorScheme {
    QColor primary, onPrimary, secondary, onSecondary, error, onError, surface, onSurface;
    QColor primaryContainer, onPrimaryContainer;
    QColor surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
    QColor onSurfaceVariant, outline, outlineVariant;
};

// Colours of the components the kit paints itself.
struct ComponentColors {
    QColor page, text, muted, line, field;
    QColor topBar, topBarShadow;  // no shadow in dark mode (transparent)
    bool topBarBorder = false;
    QColor fab, filledButton, outlinedBorder, textButton;
    QColor chip, chipSelected, chipBorder, chipText, chipSelectedText;
    QColor switchTrack, switchThumb;
    QColor snackBar, snackAction, snackText;
    QColor dialog, menu, menuShadow, tooltip, progress, radio, checkBox, scrollThumb, badge, sheet;
    QColor card, cardShadow;
};

struct ThemeData {
    bool dark = false;
    ColorScheme scheme;
    ComponentColors colors;
    QPalette palette;
    QString styleSheet;
    QFont font;  // body text
};

struct SoftShadow {
    QColor color;
    QPointF offset;
    qreal blur;
};

// The light and dark themes built from the current palette and font, and the colour roles
// custom-painted views read. Nothing is cached: every call looks the settings up again.
class VelkaroTheme {
public:
    static ThemeData light() { return build(false); }
    static ThemeData dark() { return build(true); }
    static ThemeData build(bool dark);
    static ColorScheme scheme(bool dark);
    static ComponentColors components(bool dark);

    // Makes the theme the application's: style, palette, style sheet and font.
    static void apply(const ThemeData& theme);

    // Context roles: a view answers by the brightness of the theme it is drawn in: the
    // application's, unless an ancestor carries the property below.
    static bool isDark(const QWidget* context);
    static constexpr const char* kFixedDarkProperty = "velkaroDarkTheme";
    static QColor muted(bool dark);
    static QColor danger(bool dark);
    static QColor field(bool dark);
    static QColor line(bool dark);
    static QColor bar(bool dark);
    static QColor paper(bool dark);
    static QColor chatBackground(bool dark);
    static QColor accentText(bool dark);
    static QColor otherBubble(bool dark);
    static QColor otherBubbleBorder(bool dark);
    static QColor text(bool dark);
    static std::optional<SoftShadow> softShadow(bool dark, double alpha, qreal blur);

    static QColor muted(const QWidget* c) { return muted(isDark(c)); }
    static QColor danger(const QWidget* c) { return danger(isDark(c)); }
    static QColor field(const QWidget* c) { return field(isDark(c)); }
    static QColor line(const QWidget* c) { return line(isDark(c)); }
    static QColor bar(const QWidget* c) { return bar(isDark(c)); }
    static QColor paper(const QWidget* c) { return paper(isDark(c)); }
    static QColor chatBackground(const QWidget* c) { return chatBackground(isDark(c)); }
    static QColor accentText(const QWidget* c) { return accentText(isDark(c)); }
    static QColor otherBubble(const QWidget* c) { return otherBubble(isDark(c)); }
    static QColor otherBubbleBorder(const QWidget* c) { return otherBubbleBorder(isDark(c)); }
    static QColor text(const QWidget* c) { return text(isDark(c)); }

    // Own bubbles.
    static bool mineSoft(bool dark);
    static bool mineStrong(bool dark) { return !mineSoft(dark); }
    static QColor bubbleColorFor(int index, bool dark);
    static QColor mineBubble(bool dark);
    // Top colour and bottom colour of the vertical gradient; none for the pale bubble.
    static std::optional<QLinearGradient> mineGradient(bool dark, qreal height = 1.0);

    // Fonts of the current option; sizes in pixels.
    static QFont textFont(int pixelSize = 14, int weight = QFont::Normal);
    static QFont displayFont(int pixelSize, int weight = QFont::Bold);
    // Headings, largest first: 32 black, 26 black, 22 bold, 20 bold.
    static QFont heading(int level);
    static QFont titleFont() { return displayFont(19); }  // top bars
    static QFont dialogTitleFont() { return displayFont(20); }

    // Loads the shipped font files once; false when none could be loaded.
    static bool ensureFonts();

    // Component geometry, in pixels.
    static constexpr int kFieldRadius = 12;
    static constexpr int kButtonRadius = 14;
    static constexpr int kButtonMinHeight = 48;
    static constexpr int kFabRadius = 18;
    static constexpr int kChipRadius = 18;
    static constexpr int kSnackRadius = 14;
    static constexpr int kSnackInset = 12;
    static constexpr int kDialogRadius = 24;
    static constexpr int kSheetRadius = 24;
    static constexpr int kMenuRadius = 16;
    static constexpr int kTooltipRadius = 8;
    static constexpr int kCardRadius = 20;
    static constexpr int kListRowRadius = 12;
    static constexpr int kCheckBoxRadius = 5;
    static constexpr int kScrollBarThickness = 6;

    // Page transitions: in 220 ms, out 180 ms, sliding in from 6 % of the width.
    static constexpr int kEnterMs = 220;
    static constexpr int kLeaveMs = 180;
    static constexpr double kSlide = 0.06;
};
