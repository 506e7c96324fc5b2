/*
 * Checks how unsent drafts are kept per chat, in memory and sealed in Prefs. load() is the turning
 * point: before it, set() changes memory only; after it, each change also reaches the store.
 * restarted() builds a second Drafts over the same files to show what survives, and
 * notificationsOf() counts the change signals of one action.
 */
#include "app/services/drafts.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "platform/prefs/prefs.h"
#include "platform/prefs/secure_store.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

class DraftsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Prefs prefs{dir.filePath(QStringLiteral("prefs.json"))};
    SecureStore secure{dir.filePath(QStringLiteral("secure.dpapi"))};

    // A fresh process's view of the same stores.
    std::unique_ptr<Drafts> restarted() {
        auto d = std::make_unique<Drafts>(prefs, secure);
        // Prefs are read from disk again before load(), so the new object sees only what was
        // really written.
        prefs.reload();
        run(d->load());
        return d;
    }
    static int notificationsOf(Drafts& d, const std::function<void()>& action) {
        int n = 0;
        auto c = QObject::connect(&d, &Notifier::changed, [&] { ++n; });
        action();
        // The handler writes to a local counter, so it must not stay connected after this returns.
        QObject::disconnect(c);
        return n;
    }
};

}  // namespace

TEST_F(DraftsTest, DraftsSurviveARestartPerChatExactlyAsTyped) {
    Drafts d(prefs, secure);
    run(d.load());
    // Leading and trailing spaces are part of the draft and must come back unchanged.
    run(d.set(QStringLiteral("c1"), QStringLiteral("  hola, ¿qué tal?  ")));
    run(d.set(QStringLiteral("c2"), QStringLiteral("otra")));
    EXPECT_EQ(d.of(QStringLiteral("c1")), QStringLiteral("  hola, ¿qué tal?  "));

    const auto again = restarted();
    EXPECT_EQ(again->of(QStringLiteral("c1")), QStringLiteral("  hola, ¿qué tal?  "));
    EXPECT_EQ(again->of(QStringLiteral("c2")), QStringLiteral("otra"));
    EXPECT_FALSE(again->of(QStringLiteral("c3")).has_value());
    EXPECT_EQ(prefs.keys(Drafts::kPrefix).size(), 2);
    // What the user typed is not on disk in the clear.
    EXPECT_FALSE(testing_support::readFile(prefs.path()).contains(QStringLiteral("otra")));
}

TEST_F(DraftsTest, BlankClearsAndRepeatsNotifyNobody) {
    Drafts d(prefs, secure);
    run(d.load());
    // Blank text on a chat without a draft changes nothing, so there is no signal and no stored
    // entry.
    EXPECT_EQ(notificationsOf(d, [&] { run(d.set(QStringLiteral("c1"), QStringLiteral("   "))); }), 0);
    EXPECT_FALSE(prefs.contains(QStringLiteral("draft:c1")));
    // Setting the same text twice counts as one change.
    EXPECT_EQ(notificationsOf(d,
                              [&] {
                                  run(d.set(QStringLiteral("c1"), QStringLiteral("texto")));
                                  run(d.set(QStringLiteral("c1"), QStringLiteral("texto")));
                              }),
              1);
    // Here there is a draft to drop: blank text, line breaks included, removes it from memory and
    // store with one signal.
    EXPECT_EQ(notificationsOf(d, [&] { run(d.set(QStringLiteral("c1"), QStringLiteral(" \n "))); }), 1);
    EXPECT_FALSE(d.of(QStringLiteral("c1")).has_value());
    EXPECT_FALSE(prefs.contains(QStringLiteral("draft:c1")));
}

TEST_F(DraftsTest, UnreadableOrBlankStoredDraftsAreSkippedAndKept) {
    // A value that can't be opened must not make load() fail or be deleted; the chat just appears
    // to have no draft.
    prefs.setString(QStringLiteral("draft:roto"), QStringLiteral("no es un borrador sellado"));
    const auto d = restarted();
    EXPECT_FALSE(d->of(QStringLiteral("roto")).has_value());
    EXPECT_TRUE(prefs.contains(QStringLiteral("draft:roto")));
}

TEST_F(DraftsTest, BeforeLoadOnlyMemoryChangesAndClearAllLeavesTheStore) {
    Drafts d(prefs, secure);
    // Usable at once through of(), but not written, as the empty key list below shows.
    run(d.set(QStringLiteral("c1"), QStringLiteral("solo en memoria")));
    EXPECT_EQ(d.of(QStringLiteral("c1")), QStringLiteral("solo en memoria"));
    EXPECT_TRUE(prefs.keys(Drafts::kPrefix).isEmpty());

    run(d.load());
    run(d.set(QStringLiteral("c2"), QStringLiteral("guardado")));
    // Clearing gives one signal for the whole set, not one per draft, and touches only memory: the
    // stored entry of c2 is still there afterwards.
    EXPECT_EQ(notificationsOf(d, [&] { d.clearAll(); }), 1);
    EXPECT_FALSE(d.of(QStringLiteral("c1")).has_value());
    EXPECT_FALSE(d.of(QStringLiteral("c2")).has_value());
    EXPECT_TRUE(prefs.contains(QStringLiteral("draft:c2")));
}
