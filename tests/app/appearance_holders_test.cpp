/*
 * Exercises the theme mode, palette, font and bubble colour holders against the shared preference
 * store. The tests put raw keys into Prefs, pass a holder's load or set through run, then compare
 * what the holder reports with what the store contains. The holders are singletons and the fixture
 * clears the store, not them, so a holder carries its last value into the next test until another
 * load or set replaces it.
 */
#include <gtest/gtest.h>

#include "app/app_font.h"
#include "app/bubble_color.h"
#include "app/theme_controller.h"
#include "app/theme_palette.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

class AppearanceHolders : public ::testing::Test {
protected:
    // Prefs is one instance for the whole process, so keys left by another test would change what
    // load reads here, and keys left here would leak out.
    void SetUp() override { Prefs::instance().clear(); }
    void TearDown() override { Prefs::instance().clear(); }
};

TEST_F(AppearanceHolders, ThemeModeLoadsOnlyExactNames) {
    struct Case {
        // With stored empty and storeInt false the key stays absent. With storeInt true the key
        // holds the integer 2, so load meets a value of the wrong type and has to fall back to
        // System.
        std::optional<QString> stored;
        bool storeInt;
        ThemeMode expected;
    };
    const Case cases[] = {
        {QStringLiteral("dark"), false, ThemeMode::Dark},
        {QStringLiteral("light"), false, ThemeMode::Light},
        {QStringLiteral("system"), false, ThemeMode::System},
        {QStringLiteral("Dark"), false, ThemeMode::System},
        {QStringLiteral("noche"), false, ThemeMode::System},
        {std::nullopt, false, ThemeMode::System},
        {std::nullopt, true, ThemeMode::System},
    };
    auto& holder = ThemeController::instance();
    for (const auto& c : cases) {
        Prefs::instance().clear();
        run(holder.set(ThemeMode::Light));  // a value the load must replace
        // The set above can write theme_mode itself, so the key is removed again. Otherwise the
        // row without a stored value would load "light" instead of the System fallback.
        Prefs::instance().remove(QStringLiteral("theme_mode"));
        if (c.stored) Prefs::instance().setString(QStringLiteral("theme_mode"), *c.stored);
        if (c.storeInt) Prefs::instance().setInt(QStringLiteral("theme_mode"), 2);
        run(holder.load());
        EXPECT_EQ(holder.value(), c.expected) << c.stored.value_or(QStringLiteral("(none)")).toStdString();
    }
}

TEST_F(AppearanceHolders, SettersNotifyOnlyOnChangeAndStoreTheValue) {
    auto& mode = ThemeController::instance();
    // Starts from System so that the first change to Dark is a real one, and does so before
    // connecting so that this call is not counted.
    run(mode.set(ThemeMode::System));
    int notified = 0;
    auto c = QObject::connect(&mode, &Notifier::changed, [&] { ++notified; });
    run(mode.set(ThemeMode::Dark));
    // Setting the same value again must not raise the signal, which is why the count below stays
    // at 1.
    run(mode.set(ThemeMode::Dark));
    // The lambda refers to a local counter while the singleton outlives this function, so the
    // connection has to end here.
    QObject::disconnect(c);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(Prefs::instance().getString(QStringLiteral("theme_mode")), QStringLiteral("dark"));

    run(ThemePalette::instance().set(QStringLiteral("bosque")));
    EXPECT_EQ(Prefs::instance().getString(QStringLiteral("app_palette")), QStringLiteral("bosque"));
    run(AppFont::instance().set(QStringLiteral("system")));
    EXPECT_EQ(Prefs::instance().getString(QStringLiteral("app_font")), QStringLiteral("system"));
    run(BubbleColor::instance().set(7));
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("bubble_color_v2")), 7);
    // The fixture does not reset the holder, so the test returns it to System itself.
    run(mode.set(ThemeMode::System));
}

TEST_F(AppearanceHolders, PaletteAndFontKeepUnknownIdsButLookUpTheFirstEntry) {
    auto& palette = ThemePalette::instance();
    Prefs::instance().setString(QStringLiteral("app_palette"), QStringLiteral("antiguo"));
    run(palette.load());
    EXPECT_EQ(palette.value(), QStringLiteral("antiguo"));
    // value() keeps the id as stored, while palette() looks it up and answers with the fallback
    // entry when the id is unknown.
    EXPECT_EQ(palette.palette().id, QStringLiteral("velkaro"));
    // Loading an unknown id must not overwrite the stored one with the fallback.
    EXPECT_EQ(Prefs::instance().getString(QStringLiteral("app_palette")), QStringLiteral("antiguo"));

    Prefs::instance().setString(QStringLiteral("app_palette"), QStringLiteral("laguna"));
    run(palette.load());
    EXPECT_EQ(palette.palette().name, QStringLiteral("Laguna"));

    Prefs::instance().clear();
    run(palette.load());
    // An absent key differs from an unknown id: here value() itself becomes the default.
    EXPECT_EQ(palette.value(), QStringLiteral("velkaro"));
    Prefs::instance().setInt(QStringLiteral("app_palette"), 3);  // wrong type reads as absent
    run(palette.load());
    EXPECT_EQ(palette.value(), QStringLiteral("velkaro"));

    auto& font = AppFont::instance();
    Prefs::instance().setString(QStringLiteral("app_font"), QStringLiteral("comic"));
    run(font.load());
    EXPECT_EQ(font.value(), QStringLiteral("comic"));
    EXPECT_EQ(font.font().id, QStringLiteral("redhat"));
    Prefs::instance().setString(QStringLiteral("app_font"), QStringLiteral("system"));
    run(font.load());
    EXPECT_FALSE(font.font().textFamily.has_value());
    Prefs::instance().clear();
    run(font.load());
    EXPECT_EQ(font.value(), QStringLiteral("redhat"));
}

TEST_F(AppearanceHolders, BubbleColorTakesOverTheLegacyKeyOnce) {
    struct Case {
        std::optional<qint64> v2;
        std::optional<qint64> legacy;
        bool v2AsText;
        int expected;
    };
    // A legacy number above zero moves up by one (3 becomes 4, 5 becomes 6) and zero stays zero.
    // An integer under the new key wins, so 2 beats a legacy 5. The new key stored as the text "2"
    // counts as absent, which gives 6 from the legacy 5.
    const Case cases[] = {
        {std::nullopt, 3, false, 4},
        {std::nullopt, 0, false, 0},
        {std::nullopt, std::nullopt, false, 0},
        {2, 5, false, 2},
        {std::nullopt, 5, true, 6},
    };
    auto& holder = BubbleColor::instance();
    for (const auto& c : cases) {
        Prefs::instance().clear();
        if (c.v2) Prefs::instance().setInt(QStringLiteral("bubble_color_v2"), *c.v2);
        if (c.v2AsText) Prefs::instance().setString(QStringLiteral("bubble_color_v2"), QStringLiteral("2"));
        if (c.legacy) Prefs::instance().setInt(QStringLiteral("bubble_color"), *c.legacy);
        run(holder.load());
        EXPECT_EQ(holder.value(), c.expected);
        // Load stores its result under the new key, even the 0 it settles on when neither key
        // exists. Since the old key stays in place, this stored value is what keeps a later load
        // from adding one again.
        EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("bubble_color_v2")), c.expected);
        EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("bubble_color")), c.legacy);  // never touched
    }
    run(holder.set(0));
}

}  // namespace
