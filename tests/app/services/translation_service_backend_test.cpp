// Translation against the local backend's engine: real translations, the text already in the target,
// the engine's Spanish errors, and the rules of the cache and of encrypted chats.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/services/translation_service.h"
#include "platform/prefs/prefs.h"
#include "tests/platform/backend/backend_fixture.h"

using backend_fixture::errorOf;
using testing_support::run;

namespace {

// The key under which the client's HTTP layer counts translation requests.
const QString kCall = QStringLiteral("POST /functions/v1/translate");

// Gives each test its own preferences, a newly signed-up client and a service with an empty cache.
// The order of the members matters: prefs needs dir, and service needs both client and prefs, so
// each is built after what it uses and destroyed before it.
class TranslationServiceBackendTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override { ASSERT_TRUE(backend_fixture::env().ok); }

    // Tells a cached answer from a new one: the count rises only when a request really goes out.
    qsizetype calls() const { return client.http->count(kCall); }

    QTemporaryDir dir;
    Prefs prefs{dir.filePath(QStringLiteral("prefs.json"))};
    backend_fixture::Client client = backend_fixture::signedUpClient();
    TranslationService service{client.backend.get(), prefs};
};

// Runs each pair through the real engine. Only one expected word is looked for, since the rest of
// the wording is up to the engine.
TEST_F(TranslationServiceBackendTest, TranslatesBetweenTheInstalledPairs) {
    const QString es = QStringLiteral("Mañana vamos a la playa con mis amigos.");
    const QString en = QStringLiteral("Tomorrow we are going to the beach with my friends.");
    const QString fr = QStringLiteral("Demain nous allons à la plage avec mes amis.");
    const QString it = QStringLiteral("Domani andiamo alla spiaggia con i miei amici.");
    const QString pt = QStringLiteral("Amanhã vamos à praia com os meus amigos.");
    const QString ca = QStringLiteral("Demà anem a la platja amb els meus amics.");
    const QString ro = QStringLiteral("Mâine mergem la plajă cu prietenii mei.");
    struct Case {
        QString text;
        const char* target;
        const char* source;
        const char* word;  // a word the translation must hold
    } cases[] = {
        {es, "en", "es", "beach"},
        {es, "fr", "es", "plage"},
        {es, "pt", "es", "praia"},
        {es, "it", "es", "spiaggia"},
        {es, "ca", "es", "platja"},
        {en, "es", "en", "playa"},
        {fr, "es", "fr", "playa"},
        {it, "es", "it", "playa"},
        {pt, "es", "pt", "playa"},
        {ca, "es", "ca", "playa"},
        {ro, "es", "ro", "playa"},
        // No direct pair: through Spanish.
        {en, "fr", "en", "plage"},
        {it, "en", "it", "beach"},
        {pt, "it", "pt", "spiaggia"},
        {ro, "en", "ro", "beach"},
    };
    // Gives each case its own message id, m1 to m15, so no case can be answered with the cached
    // result of another.
    int n = 0;
    for (const auto& c : cases) {
        const QString label = c.text.left(12) + QStringLiteral(" → ") + QLatin1String(c.target);
        run(service.setTarget(QLatin1String(c.target)));
        const auto t = run(service.translate(c.text, QStringLiteral("m%1").arg(++n), false));
        ASSERT_TRUE(t.has_value()) << label.toStdString();
        // translate() is told no source language, so this one must come from detection.
        EXPECT_EQ(t->source, QLatin1String(c.source)) << label.toStdString();
        EXPECT_TRUE(t->text.toLower().contains(QLatin1String(c.word)))
            << label.toStdString() << ": " << t->text.toStdString();
        // Catches an engine that hands the text back untouched.
        EXPECT_NE(t->text, c.text) << label.toStdString();
    }
}

// A text already in the target language is no error: the result is simply empty.
TEST_F(TranslationServiceBackendTest, AlreadyInTheTargetGivesNone) {
    struct Case {
        const char* target;
        QString text;
    } cases[] = {
        {"es", QStringLiteral("Esta tarde vamos al cine con mi hermana.")},
        {"en", QStringLiteral("This afternoon we are going to the cinema with my sister.")},
        // Detected as "zh-hant": the region goes, and no pair to Chinese is needed for it.
        {"zh", QStringLiteral("我們明天和朋友一起去海灘，然後在那裡吃晚飯。")},
    };
    for (const auto& c : cases) {
        run(service.setTarget(QLatin1String(c.target)));
        // The language is found out by the server, so even these texts cost one request. The id m1
        // can serve all cases because a new target empties the cache.
        const qsizetype before = calls();
        EXPECT_FALSE(run(service.translate(c.text, QStringLiteral("m1"), false)).has_value()) << c.target;
        EXPECT_EQ(calls(), before + 1) << c.target;
    }
}

// Each refusal must arrive as a TranslationException that carries the sentence meant for the user.
TEST_F(TranslationServiceBackendTest, EngineRefusalsAreItsSpanishSentences) {
    struct Case {
        const char* name;
        const char* target;
        QString text;
        QString sentence;
    } cases[] = {
        {"no pair to German", "de", QStringLiteral("Mañana vamos a la playa con mis amigos."),
         QStringLiteral("Este servidor no sabe traducir a ese idioma")},
        // Debian ships Romanian to Spanish only.
        {"no pair to Romanian", "ro", QStringLiteral("Mañana vamos a la playa con mis amigos."),
         QStringLiteral("Este servidor no sabe traducir a ese idioma")},
        {"no pair from German", "es", QStringLiteral("Morgen fahren wir mit unseren Freunden an den Strand."),
         QStringLiteral("Este servidor no sabe traducir del idioma de este mensaje")},
        {"too long", "en", QString(6000, QLatin1Char('a')),
         QStringLiteral("El texto es demasiado largo para traducirlo")},
    };
    for (const auto& c : cases) {
        run(service.setTarget(QLatin1String(c.target)));
        // Both attempts use the same message id. Had the first failure been cached, the second
        // would not raise the count.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A failure caches nothing: asking again asks again.
            const qsizetype before = calls();
            const auto e =
                errorOf<TranslationException>(service.translate(c.text, QStringLiteral("m1"), false));
            ASSERT_TRUE(e) << c.name;
            EXPECT_EQ(e->message(), c.sentence) << c.name;
            // what() must hold the same sentence in UTF-8, for code that catches it as a plain
            // std::exception.
            EXPECT_EQ(QString::fromUtf8(e->what()), c.sentence) << c.name;
            EXPECT_EQ(calls(), before + 1) << c.name;
        }
    }
}

// The last argument of translate() marks an encrypted chat. Such a text must not leave the device,
// so the only translation it can get is one already in the cache.
TEST_F(TranslationServiceBackendTest, EncryptedChatsNeverAskButReadTheCache) {
    run(service.setTarget(QStringLiteral("en")));
    const QString text = QStringLiteral("Mañana vamos a la playa con mis amigos.");

    const auto refused =
        errorOf<TranslationException>(service.translate(text, QStringLiteral("secret"), true));
    ASSERT_TRUE(refused);
    // This sentence belongs to the service itself; the server was not asked, as the count of 0
    // below confirms.
    EXPECT_EQ(refused->message(), TranslationService::kSecretChatSentence);
    // Blank text gives an empty result instead of the refusal, so the check for blanks comes
    // before the one for encrypted chats.
    EXPECT_FALSE(run(service.translate(QStringLiteral(" \n\t "), QStringLiteral("blank"), true)).has_value());
    EXPECT_EQ(calls(), 0);

    // A message translated while its chat was plain keeps its translation.
    const auto plain = run(service.translate(text, QStringLiteral("m1"), false));
    ASSERT_TRUE(plain.has_value());
    // Same message, now marked as encrypted: the cache is looked up before the refusal, and the
    // count stays at 1.
    const auto cached = run(service.translate(text, QStringLiteral("m1"), true));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->text, plain->text);
    EXPECT_EQ(calls(), 1);
}

// The cache goes by message id within the current target, not by the text. The request counts
// follow it: 1 after the first two calls, 2 for the new id, 3 after the change of target.
TEST_F(TranslationServiceBackendTest, TheCacheIsPerTargetAndMessage) {
    run(service.setTarget(QStringLiteral("en")));
    const QString text = QStringLiteral("Mañana vamos a la playa con mis amigos.");
    const auto first = run(service.translate(text, QStringLiteral("m1"), false));
    ASSERT_TRUE(first.has_value());
    // Same message id: the cached result, whatever the text says now.
    const auto again = run(service.translate(QStringLiteral("Otra cosa"), QStringLiteral("m1"), false));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text, first->text);
    EXPECT_EQ(calls(), 1);
    // The same text under another id is a new request.
    run(service.translate(text, QStringLiteral("m2"), false));
    EXPECT_EQ(calls(), 2);

    // A new target empties the cache and is kept for the next start.
    run(service.setTarget(QStringLiteral("fr")));
    // m1 was cached in English, so a French answer proves that the old entry is gone.
    const auto french = run(service.translate(text, QStringLiteral("m1"), false));
    ASSERT_TRUE(french.has_value());
    EXPECT_TRUE(french->text.contains(QStringLiteral("plage"))) << french->text.toStdString();
    EXPECT_EQ(calls(), 3);
    // A second service over the same preferences stands for the next start of the program; it
    // knows the stored target only after load().
    TranslationService restarted(client.backend.get(), prefs);
    run(restarted.load());
    EXPECT_EQ(restarted.target(), QStringLiteral("fr"));
}

}  // namespace
