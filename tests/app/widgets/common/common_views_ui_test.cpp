/*
 * Tests small shared widgets and the chat wallpaper, mostly by painting them into a transparent
 * image and sampling single pixels. Other checks read geometry, child widgets or the computed list
 * of pattern dots. Theme, palette and wallpaper choice are process-wide, so the wallpaper fixture
 * returns to the light theme after each of its tests, and tests that store settings clear the
 * preferences.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "app/app_palette.h"
#include "app/services/wallpaper.h"
#include "app/theme.h"
#include "app/theme_palette.h"
#include "app/widgets/common/chat_backdrop.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/readable_width.h"
#include "app/widgets/common/unread_badge.h"
#include "app/widgets/common/velkaro_logo.h"
#include "app/widgets/common/wallpaper_view.h"
#include "app/widgets/kit/button.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

// Only what the view paints itself, over transparency (grab() would add the window colour).
QImage render(QWidget& w) {
    // These widgets are mostly never shown, and an unshown widget has not been polished yet, so
    // its style settings might be missing from the picture.
    w.ensurePolished();
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

TEST(UnreadBadgeTest, TextCapsAtNineHundredNinetyNine) {
    // 999 is the last count written in full; 1000 is the first to become "999+".
    const std::pair<int, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "999+"}, {25000, "999+"}};
    for (const auto& [count, text] : cases) EXPECT_EQ(UnreadBadge::text(count), QString::fromLatin1(text));
}

TEST(UnreadBadgeTest, MutedIsGreyInBothThemesElseTheStrongAccent) {
    for (bool dark : {false, true}) {
        VelkaroTheme::apply(dark ? VelkaroTheme::dark() : VelkaroTheme::light());
        UnreadBadge muted(3, true), loud(3, false);
        // Without a layout or a show the badges would keep a default size, and the sampled point
        // would not be at the pill's edge.
        for (auto* b : {&muted, &loud}) b->resize(b->sizeHint());
        // Sample the pill's left edge, away from the digits.
        EXPECT_EQ(render(muted).pixelColor(3, 10).rgb(), QColor(0xFF686C74).rgb());
        EXPECT_EQ(render(loud).pixelColor(3, 10).rgb(),
                  QColor::fromRgba(paletteById("velkaro").redStrong).rgb());
    }
}

TEST(ReadableWidthTest, LimitsTheChildTo760Centred) {
    auto* child = new QWidget;
    ReadableWidth box(child);
    box.resize(1200, 800);
    // Qt holds back resize events for hidden widgets, so the child is only placed once the box is
    // shown.
    box.show();
    // The spare width is split evenly: (1200 - 760) / 2 = 220 on the left.
    EXPECT_EQ(child->geometry(), QRect(220, 0, 760, 800));
    box.resize(500, 300);
    // Below the limit of 760 the child simply fills the box.
    EXPECT_EQ(child->geometry(), QRect(0, 0, 500, 300));
}

TEST(EmptyStateTest, TheButtonNeedsBothLabelAndCallback) {
    EmptyState::Options options;
    options.title = QStringLiteral("Nada");
    options.actionLabel = QStringLiteral("Crear");
    EmptyState withoutCallback(options);
    EXPECT_TRUE(withoutCallback.findChildren<Button*>().isEmpty());
    int pressed = 0;
    options.onAction = [&] { ++pressed; };
    EmptyState full(options);
    const auto buttons = full.findChildren<Button*>();
    // This has to stop the test on a mismatch, because front() on an empty list is undefined.
    ASSERT_EQ(buttons.size(), 1);
    buttons.front()->click();
    EXPECT_EQ(pressed, 1);
}

TEST(VelkaroLogoTest, WithoutItsAssetPaintsTheMarkInThePaletteAccent) {
    run(ThemePalette::instance().set(QStringLiteral("oceano")));
    // A path that cannot be loaded forces the logo to paint its own mark.
    VelkaroLogo::setAssetFileForTests(QStringLiteral("/nonexistent/logo.png"));
    VelkaroLogo logo(64);
    const QImage image = render(logo);
    EXPECT_EQ(image.pixelColor(32, 2).rgb(), QColor(0xFF1A7FE0).rgb());  // the square, near the top edge
    EXPECT_EQ(image.pixelColor(32, 32).rgb(), QColor(Qt::white).rgb());  // the central node
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);                        // rounded corner
    // The asset override and the palette are shared by later logos, so both are put back.
    VelkaroLogo::setAssetFileForTests(QString());
    run(ThemePalette::instance().set(QStringLiteral("velkaro")));
    Prefs::instance().clear();
}

TEST(WallpaperPatternTest, LatticeOfAHundredSquareArea) {
    const auto dots = WallpaperView::patternDots(QSizeF(100, 100));
    QList<QPointF> points;
    QList<QPointF> large;
    for (const auto& d : dots) {
        points << d.at;
        if (d.large) large << d.at;
    }
    // Dots are 44 apart in both directions starting at 12, and every second row is shifted by 22:
    // 12, 56, 100, then 34, 78, 122. The dot at 122 is kept although it lies past the area's edge.
    // The comparison also fixes the order, row by row.
    EXPECT_EQ(
        points,
        (QList<QPointF>{
            {12, 12}, {56, 12}, {100, 12}, {34, 56}, {78, 56}, {122, 56}, {12, 100}, {56, 100}, {100, 100}}));
    // Of these nine dots only the first is large.
    EXPECT_EQ(large, (QList<QPointF>{{12, 12}}));
}

class WallpaperViewTest : public ::testing::Test {
protected:
    void TearDown() override { VelkaroTheme::apply(VelkaroTheme::light()); }
};

TEST_F(WallpaperViewTest, PresetGradientUnderThePatternInDarkMode) {
    VelkaroTheme::apply(VelkaroTheme::dark());
    WallpaperView view(QStringLiteral("preset:aurora"));
    view.resize(200, 200);
    const QImage image = render(view);
    // The gradient runs from the top left corner to the bottom right one, so these two pixels hold
    // its end colours.
    EXPECT_EQ(image.pixelColor(0, 0).rgb(), QColor(0xFF0D1B2A).rgb());
    EXPECT_EQ(image.pixelColor(199, 199).rgb(), QColor(0xFF2A1638).rgb());
    // The large dot at (12, 12) is a faint white over the gradient.
    EXPECT_GT(image.pixelColor(12, 12).lightness(), image.pixelColor(30, 30).lightness() - 3);
}

TEST_F(WallpaperViewTest, NoValueOrDefaultDrawsOnlyThePattern) {
    // An unknown preset name is treated like no value at all, without an error.
    for (const std::optional<QString>& value : {std::optional<QString>(), std::optional<QString>("default"),
                                                std::optional<QString>("preset:nada")}) {
        WallpaperView view(value);
        view.resize(100, 100);
        const QImage image = render(view);
        EXPECT_EQ(image.pixelColor(80, 30).alpha(), 0);  // the screen's own colour shows through
        EXPECT_GT(image.pixelColor(12, 12).alpha(), 0);  // the large dot
        // The upper bound keeps the dot faint: below 40 of 255.
        EXPECT_LT(image.pixelColor(12, 12).alpha(), 40);
    }
}

TEST_F(WallpaperViewTest, APictureIsCoveredByTheVeilAndHasNoPattern) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fondo.png"));
    QImage red(40, 20, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(path));
    WallpaperView view(QStringLiteral("file:") + path);
    view.resize(100, 100);
    // The picture is loaded later. Until then only the white veil is there and green reads 255;
    // with the red picture below it falls to 38.
    ASSERT_TRUE(waitUntil([&] { return render(view).pixelColor(50, 50).green() < 100; }));
    const QImage image = render(view);
    // Red under 15 % white: (255, 38, 38); the dot position shows the same veiled red.
    EXPECT_EQ(image.pixelColor(50, 50).rgb(), qRgb(255, 38, 38));
    EXPECT_EQ(image.pixelColor(12, 12).rgb(), qRgb(255, 38, 38));

    // A file that is gone leaves just the veil. Its alpha is 15 % of 255, about 38, and the colour
    // reads as pure white because pixelColor() undoes the premultiplication.
    WallpaperView missing(QStringLiteral("file:") + dir.filePath(QStringLiteral("borrado.png")));
    missing.resize(50, 50);
    QApplication::processEvents();
    const QColor veil = render(missing).pixelColor(10, 10);
    EXPECT_EQ(veil.alpha(), 38);
    EXPECT_EQ(veil.rgb(), qRgb(255, 255, 255));  // only the veil
}

TEST_F(WallpaperViewTest, SwitchingThemeRepaintsThePatternInTheOtherColour) {
    WallpaperView view(std::nullopt);
    view.resize(60, 60);
    const QColor light = render(view).pixelColor(12, 12);
    // The same view is painted again, so the pattern colour must be looked up while painting and
    // not kept from construction. The first sample relies on the light theme being active.
    VelkaroTheme::apply(VelkaroTheme::dark());
    const QColor dark = render(view).pixelColor(12, 12);
    EXPECT_LT(light.lightness(), 60);
    EXPECT_GT(dark.lightness(), 200);
}

TEST_F(WallpaperViewTest, ChatBackdropFollowsTheController) {
    Prefs::instance().clear();
    auto& controller = WallpaperController::instance();
    // Loading after the clear lets the controller start from empty preferences.
    run(controller.load());
    ChatBackdrop backdrop(nullptr, QStringLiteral("chat1"));
    EXPECT_FALSE(backdrop.value());
    // Without a chat id the value applies to all chats that have no choice of their own, so the
    // existing backdrop of chat1 picks it up.
    run(controller.set(std::nullopt, QStringLiteral("preset:arena")));
    EXPECT_EQ(backdrop.value(), QStringLiteral("preset:arena"));
    // A chat's own "default" wins over the global preset and means no wallpaper. The global value
    // stays, as the backdrop without a chat shows below.
    run(controller.set(QStringLiteral("chat1"), QStringLiteral("default")));
    EXPECT_FALSE(backdrop.value());
    ChatBackdrop global(nullptr);
    EXPECT_EQ(global.value(), QStringLiteral("preset:arena"));
    Prefs::instance().clear();
}

}  // namespace
