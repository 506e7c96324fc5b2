// The translation service without a server: names, the stored target, and blank texts that are
// never sent (the client points at a port nobody listens on, so any request would fail).

#include "app/services/translation_service.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;

TEST(TranslationServiceTest, NamesLanguagesInSpanish) {
    const struct {
        const char* code;
        const char* name;
    } cases[] = {{"ja", "Japonés"}, {"es", "Español"}, {"el", "Griego"}, {"xx", "XX"}, {"pt-br", "PT-BR"}};
    for (const auto& c : cases)
        EXPECT_EQ(TranslationService::nameOf(QLatin1String(c.code)), QString::fromUtf8(c.name)) << c.code;
    EXPECT_EQ(TranslationService::languages().size(), 18);
}

TEST(TranslationServiceTest, BlankTextsAndStoredTargetNeedNoServer) {
    QTemporaryDir dir;
    Prefs prefs(dir.filePath(QStringLiteral("prefs.json")));
    BackendOptions o;
    o.url = QUrl(QStringLiteral("http://127.0.0.1:1"));
    o.anonKey = QStringLiteral("key");
    o.autoRefresh = false;
    BackendClient backend(std::move(o));
    TranslationService service(&backend, prefs);

    run(service.load());
    EXPECT_EQ(service.target(), QStringLiteral("es"));
    for (const bool encrypted : {false, true})
        EXPECT_FALSE(
            run(service.translate(QStringLiteral("  \n "), QStringLiteral("m1"), encrypted)).has_value());

    // A lost connection is not the function's answer: it reaches the caller as it is.
    EXPECT_THROW(run(service.translate(QStringLiteral("hola amigos"), QStringLiteral("m2"), false)),
                 BackendError);

    prefs.setString(TranslationService::kPrefKey, QStringLiteral("it"));
    run(service.load());
    EXPECT_EQ(service.target(), QStringLiteral("it"));
}
