/*
 * Checks which wallpaper a chat shows and what happens to the picture files behind it. Values are
 * set through a controller and read back as the chat's own value, the global one or the one that
 * applies. The tests also look directly at the stored preferences and at the wallpaper folder.
 * Both are shared by the whole process, so the fixture empties them around each test.
 */
#include "app/services/wallpaper.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

const QString kGlobal = QStringLiteral("wallpaper_global");

class WallpaperTest : public ::testing::Test {
protected:
    void SetUp() override {
        Prefs::instance().clear();
        QDir(WallpaperController::folder()).removeRecursively();
    }
    void TearDown() override { SetUp(); }
};

// The value is stored before the controller exists, yet it must stay hidden until load(), which
// notifies once.
TEST_F(WallpaperTest, EverythingReadsNoneBeforeLoad) {
    Prefs::instance().setString(kGlobal, QStringLiteral("preset:aurora"));
    WallpaperController c;
    EXPECT_FALSE(c.globalValue());
    EXPECT_FALSE(c.ownValue(QStringLiteral("c1")));
    EXPECT_FALSE(c.valueFor(QStringLiteral("c1")));
    int notified = 0;
    QObject::connect(&c, &Notifier::changed, [&] { ++notified; });
    run(c.load());
    EXPECT_EQ(notified, 1);
    // Without a chat id, valueFor() gives the global value.
    EXPECT_EQ(c.valueFor(std::nullopt), QStringLiteral("preset:aurora"));
}

TEST_F(WallpaperTest, ChatValueOverridesGlobalAndDefaultShowsNone) {
    WallpaperController c;
    run(c.load());
    run(c.set(std::nullopt, QStringLiteral("preset:bosque")));
    EXPECT_EQ(c.valueFor(QStringLiteral("a")), QStringLiteral("preset:bosque"));
    // "default" is a value of the chat's own that hides the global one: ownValue() returns it,
    // while valueFor() shows no wallpaper.
    run(c.set(QStringLiteral("a"), QStringLiteral("default")));
    EXPECT_FALSE(c.valueFor(QStringLiteral("a")));
    EXPECT_EQ(c.ownValue(QStringLiteral("a")), QStringLiteral("default"));
    run(c.set(QStringLiteral("a"), QStringLiteral("preset:arena")));
    EXPECT_EQ(c.valueFor(QStringLiteral("a")), QStringLiteral("preset:arena"));
    // Unlike "default", nullopt removes the chat's own value together with its key, so the global
    // wallpaper shows through again.
    run(c.set(QStringLiteral("a"), std::nullopt));
    EXPECT_FALSE(Prefs::instance().contains(QStringLiteral("wallpaper_chat_a")));
    EXPECT_EQ(c.valueFor(QStringLiteral("a")), QStringLiteral("preset:bosque"));
    run(c.set(std::nullopt, std::nullopt));
    EXPECT_FALSE(Prefs::instance().contains(kGlobal));
    EXPECT_FALSE(c.valueFor(QStringLiteral("a")));
    run(c.set(std::nullopt, QStringLiteral("raro")));  // unknown forms pass through
    EXPECT_EQ(c.valueFor(QStringLiteral("a")), QStringLiteral("raro"));
}

TEST_F(WallpaperTest, PhotosAreCopiedNamedAndReplacedPicturesDeleted) {
    WallpaperController c;
    run(c.load());
    run(c.setPhoto(QStringLiteral("c"), PickedFile{QStringLiteral("Fondo.PNG"), QByteArray("png-bytes")}));
    const QString value = *c.ownValue(QStringLiteral("c"));
    ASSERT_TRUE(value.startsWith(QStringLiteral("file:")));
    // Drops the five characters of "file:".
    const QString path = value.mid(5);
    // The file name begins with the chat id, and the extension of Fondo.PNG is turned to lower
    // case.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/c_\\d{13}\\.png$")).match(path).hasMatch())
        << path.toStdString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(WallpaperController::folder()).absoluteFilePath());
    EXPECT_EQ(testing_support::readFile(path), QStringLiteral("png-bytes"));

    // Old and new value name the same file here, so deleting the replaced picture would delete the
    // one in use.
    run(c.set(QStringLiteral("c"), value));  // the same value keeps the picture
    EXPECT_TRUE(QFile::exists(path));
    run(c.set(QStringLiteral("c"), QStringLiteral("preset:aurora")));
    EXPECT_FALSE(QFile::exists(path));

    // A name without a dot gets the extension jpg, and a photo set for no chat is named global.
    run(c.setPhoto(std::nullopt, PickedFile{QStringLiteral("sin_punto"), QByteArray("x")}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/global_\\d+\\.jpg$")).match(*c.globalValue()).hasMatch());
    // A name from outside cannot steer the file out of the folder.
    run(c.setPhoto(QStringLiteral("../x"), PickedFile{QStringLiteral("a.png/../../evil"), QByteArray("x")}));
    // The value is still found under the raw id "../x"; only the file name is altered. After its
    // last dot the picked name has "/evil", which is not taken as an extension, so jpg is used.
    const QString odd = c.ownValue(QStringLiteral("../x"))->mid(5);
    EXPECT_EQ(QFileInfo(odd).absolutePath(), QFileInfo(WallpaperController::folder()).absoluteFilePath());
    EXPECT_TRUE(odd.endsWith(QStringLiteral(".jpg")));
}

// Only pictures inside the wallpaper folder may be deleted when replaced. The value is given
// through set(), which stores the path as it is and copies nothing.
TEST_F(WallpaperTest, AFileOutsideTheFolderIsNeverDeleted) {
    QTemporaryDir dir;
    const QString outside = dir.filePath(QStringLiteral("mine.jpg"));
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
    f.close();
    WallpaperController c;
    run(c.load());
    run(c.set(std::nullopt, QStringLiteral("file:") + outside));
    run(c.set(std::nullopt, QStringLiteral("preset:arena")));
    EXPECT_TRUE(QFile::exists(outside));
}

// A lookup needs the "preset:" prefix and a known name after it; an unknown name, another kind of
// value and no value each give nothing.
TEST_F(WallpaperTest, PresetLookup) {
    EXPECT_EQ(wallpaperPresets().size(), 8);
    EXPECT_EQ(WallpaperController::presetOf(QStringLiteral("preset:velkaro"))->name, QStringLiteral("Rubí"));
    EXPECT_EQ(WallpaperController::presetOf(QStringLiteral("preset:aurora"))->dark1, 0xFF0D1B2Au);
    EXPECT_FALSE(WallpaperController::presetOf(QStringLiteral("preset:nada")));
    EXPECT_FALSE(WallpaperController::presetOf(QStringLiteral("default")));
    EXPECT_FALSE(WallpaperController::presetOf(std::nullopt));
}

}  // namespace
