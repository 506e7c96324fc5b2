/*
 * Checks the app's look: the palette table, the colours blended from it, the colours the theme
 * gives to each role, and the fonts. The choice of palette, bubble colour and font lives in
 * process-wide singletons, and the theme's static functions answer from whatever is set there, so
 * each test sets its choice before it asks. The fixture clears the preferences first and puts the
 * default choices back afterwards. Throughout, the flag passed to the theme's functions is true
 * for dark.
 */
#include "app/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QWidget>

#include "app/app_font.h"
#include "app/app_palette.h"
#include "app/bubble_color.h"
#include "app/bubble_option.h"
#include "app/theme_palette.h"
#include "app/velkaro_colors.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

// Comparing QColor objects would also compare their 16-bit channels and colour model. Reduced to
// 0xAARRGGBB, a blended colour equals a literal when both paint the same.
QRgb argb(const QColor& c) {
    return c.rgba();
}

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override { Prefs::instance().clear(); }
    // The singletons outlive the test, so each goes back to its default. The preferences are
    // cleared last, so that anything the three setters stored goes as well.
    void TearDown() override {
        run(ThemePalette::instance().set(QStringLiteral("velkaro")));
        run(BubbleColor::instance().set(0));
        run(AppFont::instance().set(QStringLiteral("redhat")));
        Prefs::instance().clear();
    }
    // Sets palette and bubble colour together, because the colour of one's own bubbles depends on
    // both: with 0 it comes from the palette, while 3, for example, gives a fixed violet.
    void use(const char* palette, int bubble) {
        run(ThemePalette::instance().set(QString::fromLatin1(palette)));
        run(BubbleColor::instance().set(bubble));
    }
};

TEST_F(ThemeTest, PaletteTableRowsAndOrder) {
    const auto& list = appPalettes();
    // Fatal, because the rows below are read on the assumption that the table is filled.
    ASSERT_EQ(list.size(), 10);
    QStringList ids;
    for (const auto& p : list) ids << p.id;
    EXPECT_EQ(ids, (QStringList{"velkaro", "oceano", "bosque", "lavanda", "atardecer", "flor", "laguna",
                                "grafito", "graphene", "terminal"}));
    // Spot rows from both halves of the table, first and last columns.
    const auto& oceano = paletteById(QStringLiteral("oceano"));
    EXPECT_EQ(oceano.name, QStringLiteral("Océano"));
    EXPECT_EQ(oceano.red, 0xFF1A7FE0u);
    EXPECT_EQ(oceano.mineDark, 0xFF0E4F92u);
    EXPECT_EQ(oceano.dark3, 0xFF2A3644u);
    // The order check above makes the last row "terminal".
    const auto& terminal = list.back();
    EXPECT_EQ(terminal.redOnDark, 0xFF3CFF7Eu);
    EXPECT_EQ(terminal.mineLight, 0xFF1E5E35u);
    EXPECT_EQ(terminal.backgroundDark, 0xFF020403u);
    EXPECT_EQ(terminal.fieldLight, 0xFFE8EBE1u);
    // An unknown id falls back to the default palette, so callers get a usable row for whatever id
    // they hold.
    EXPECT_EQ(paletteById(QStringLiteral("nada")).id, QStringLiteral("velkaro"));
}

TEST_F(ThemeTest, DerivedColoursAreChannelBlends) {
    const auto& v = paletteById(QStringLiteral("velkaro"));  // red 0xFFEE0000
    EXPECT_EQ(argb(v.lightHeader()), qRgb(254, 236, 236));   // 255 + (238-255)*0.075, 255*(1-0.075)
    EXPECT_EQ(argb(v.lightPaper()), qRgb(247, 242, 244));    // lerp(F7F7F9, EE0000, 0.022)
    // Equal to EE0000 moved 86 % of the way to white: 238 + 17 * 0.86 = 252.6 gives 253, and 255 *
    // 0.86 = 219.3 gives 219.
    EXPECT_EQ(argb(v.mineSoftLight()), qRgb(253, 219, 219));
    // The exact middle is 127.5, so 128 shows that channels are rounded and not cut off.
    EXPECT_EQ(argb(lerpColor(QColor(0, 0, 0), QColor(255, 255, 255), 0.5)), qRgb(128, 128, 128));
}

TEST_F(ThemeTest, ContextRolesFollowTheCurrentPalette) {
    use("bosque", 0);
    EXPECT_EQ(argb(VelkaroTheme::field(true)), 0xFF1E281Fu);
    EXPECT_EQ(argb(VelkaroTheme::field(false)), 0xFFEBF2ECu);
    EXPECT_EQ(argb(VelkaroTheme::line(true)), 0xFF2B372Cu);
    EXPECT_EQ(argb(VelkaroTheme::line(false)), 0xFFE9E9EEu);
    EXPECT_EQ(argb(VelkaroTheme::paper(true)), 0xFF0F1510u);
    EXPECT_EQ(argb(VelkaroTheme::paper(false)), argb(paletteById("bosque").lightPaper()));
    EXPECT_EQ(argb(VelkaroTheme::chatBackground(false)), 0xFFE8EFE5u);
    EXPECT_EQ(argb(VelkaroTheme::accentText(true)), 0xFF7FCB8Au);
    EXPECT_EQ(argb(VelkaroTheme::accentText(false)), 0xFF237032u);
    // Zero includes the alpha channel: in light mode the border is fully transparent.
    EXPECT_EQ(argb(VelkaroTheme::otherBubbleBorder(false)), 0u);
    EXPECT_EQ(argb(VelkaroTheme::muted(false)), 0xFF686C74u);
    EXPECT_EQ(argb(VelkaroTheme::danger(true)), 0xFFFF6B61u);
    // In spite of its name this colour follows the palette: with "bosque" it is a green, the same
    // value the schemes use for their primary container roles.
    EXPECT_EQ(argb(VelkaroColors::redDeep()), 0xFF1B5226u);

    // The schemes must agree with the single roles above: light primary is the light accent text,
    // 237032, and light surfaceContainerHigh is the light chat background, E8EFE5.
    const auto dark = VelkaroTheme::scheme(true);
    const auto light = VelkaroTheme::scheme(false);
    EXPECT_EQ(argb(dark.primary), 0xFF2E8B3Eu);
    EXPECT_EQ(argb(light.primary), 0xFF237032u);
    EXPECT_EQ(argb(dark.primaryContainer), 0xFF1B5226u);
    EXPECT_EQ(argb(light.onPrimaryContainer), 0xFF1B5226u);
    EXPECT_EQ(argb(light.surfaceContainerHigh), 0xFFE8EFE5u);
    EXPECT_EQ(argb(dark.outline), 0xFF4D4D4Du);

    // Fatal, since the next line dereferences the result. Dark mode gives no shadow at all, even
    // for the larger arguments below.
    ASSERT_TRUE(VelkaroTheme::softShadow(false, 0.1, 8).has_value());
    EXPECT_EQ(VelkaroTheme::softShadow(false, 0.1, 8)->offset, QPointF(0, 1.5));
    EXPECT_FALSE(VelkaroTheme::softShadow(true, 1.0, 30).has_value());
}

TEST_F(ThemeTest, OwnBubbleColours) {
    // With the palette's own bubble colour, light mode uses a soft tint without a gradient, while
    // dark mode uses a solid colour with one.
    use("terminal", 0);
    EXPECT_TRUE(VelkaroTheme::mineSoft(false));
    EXPECT_FALSE(VelkaroTheme::mineStrong(false));
    EXPECT_EQ(argb(VelkaroTheme::mineBubble(false)),
              argb(lerpColor(QColor::fromRgba(0xFF19C25A), Qt::white, 0.86)));
    EXPECT_FALSE(VelkaroTheme::mineGradient(false).has_value());

    EXPECT_FALSE(VelkaroTheme::mineSoft(true));
    EXPECT_EQ(argb(VelkaroTheme::mineBubble(true)), 0xFF0E3B21u);
    auto g = VelkaroTheme::mineGradient(true);
    ASSERT_TRUE(g.has_value());
    // The gradient begins 6 % of the way to white and ends in the plain bubble colour, so the
    // bubble is lighter at its top.
    EXPECT_EQ(argb(g->stops().front().second),
              argb(lerpColor(QColor::fromRgba(0xFF0E3B21), Qt::white, 0.06)));
    EXPECT_EQ(argb(g->stops().back().second), 0xFF0E3B21u);
    EXPECT_LT(g->start().y(), g->finalStop().y());  // top to bottom

    use("velkaro", 3);
    // A fixed bubble colour switches the soft tint off in light mode, and the gradient there
    // starts 12 % of the way to white.
    EXPECT_FALSE(VelkaroTheme::mineSoft(false));
    EXPECT_EQ(argb(VelkaroTheme::mineBubble(false)), 0xFF5E40BEu);
    EXPECT_EQ(argb(VelkaroTheme::mineGradient(false)->stops().front().second),
              argb(lerpColor(QColor::fromRgba(0xFF5E40BE), Qt::white, 0.12)));
    use("velkaro", 12);
    EXPECT_EQ(argb(VelkaroTheme::mineBubble(false)), 0xFF4D4D4Du);
    EXPECT_EQ(bubbleOptions().at(9).name, QStringLiteral("Grafito"));
    EXPECT_EQ(argb(VelkaroTheme::bubbleColorFor(-2, true)), 0xFFA60000u);  // palette mineDark
}

TEST_F(ThemeTest, BuiltThemesApplyAndReportTheirBrightness) {
    use("lavanda", 0);
    const ThemeData dark = VelkaroTheme::dark();
    EXPECT_TRUE(dark.dark);
    EXPECT_EQ(argb(dark.palette.color(QPalette::Window)), 0xFF13111Au);
    EXPECT_FALSE(dark.styleSheet.isEmpty());
    VelkaroTheme::apply(dark);
    // Created under the dark theme and kept through the change, so that it also shows whether an
    // existing widget follows a later apply().
    QWidget w;
    EXPECT_TRUE(VelkaroTheme::isDark(&w));
    VelkaroTheme::apply(VelkaroTheme::light());
    // Lets pending palette changes reach the widget before its palette is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(VelkaroTheme::isDark(&w));
    EXPECT_EQ(argb(w.palette().color(QPalette::Window)), argb(paletteById("lavanda").lightPaper()));
}

TEST_F(ThemeTest, FontOptionPicksTheShippedFamiliesOrTheSystemFont) {
    // Without the shipped fonts registered, Qt would quietly substitute another family and the
    // checks below would say nothing about the option.
    ASSERT_TRUE(VelkaroTheme::ensureFonts());
    run(AppFont::instance().set(QStringLiteral("redhat")));
    // QFontInfo reports the family actually used, where QFont::family() would only repeat the
    // requested one.
    EXPECT_EQ(QFontInfo(VelkaroTheme::textFont(14)).family(), QStringLiteral("Red Hat Text"));
    const QFont h1 = VelkaroTheme::heading(1);
    EXPECT_EQ(QFontInfo(h1).family(), QStringLiteral("Red Hat Display"));
    EXPECT_EQ(h1.pixelSize(), 32);
    EXPECT_EQ(h1.weight(), QFont::Black);
    EXPECT_EQ(VelkaroTheme::heading(4).pixelSize(), 20);

    run(AppFont::instance().set(QStringLiteral("system")));
    // The system's font differs between machines, so the test can only say which family is not
    // asked for.
    EXPECT_NE(VelkaroTheme::textFont(14).family(), QStringLiteral("Red Hat Text"));
    EXPECT_NE(VelkaroTheme::heading(1).family(), QStringLiteral("Red Hat Display"));
    // The size comes from the heading level and does not change with the font option.
    EXPECT_EQ(VelkaroTheme::heading(1).pixelSize(), 32);
}

}  // namespace
