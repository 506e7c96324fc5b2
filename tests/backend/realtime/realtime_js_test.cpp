// Runs realtime_js.mjs, the official JavaScript client's realtime, against the running local backend
// with both protocol versions. The client is installed with npm into the build folder on first use.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <iostream>

#include "tests/support/js_client.h"

namespace {

using testing_support::ensureJsClient;
using testing_support::runProgram;

// The parameter is the protocol version handed to the script. The install result is static because
// both versions share one client folder.
class RealtimeJsTest : public ::testing::TestWithParam<const char*> {
protected:
    // Runs once before the parameterised cases. An empty log counts as success, and any text is
    // kept so that each case can fail with it.
    static void SetUpTestSuite() {
        dir_ = QDir(QCoreApplication::applicationDirPath()).filePath("realtime-node");
        installLog_ = ensureJsClient(dir_);
        installFailed_ = !installLog_.isEmpty();
    }

    static QString dir_;
    static QString installLog_;
    static bool installFailed_;
};

QString RealtimeJsTest::dir_;
QString RealtimeJsTest::installLog_;
bool RealtimeJsTest::installFailed_ = false;

TEST_P(RealtimeJsTest, OfficialClientSubscribesToChangesAndBroadcasts) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("VELKARO_BACKEND_ENV"))
        << "VELKARO_BACKEND_ENV must name the env.json of a running backend";
    ASSERT_FALSE(installFailed_) << installLog_.toStdString();
    const QString source =
        qEnvironmentVariable("VELKARO_SOURCE_DIR") + "/tests/backend/realtime/realtime_js.mjs";
    // QFile::copy does not overwrite, so a script left by an earlier run has to go first or the
    // copy fails.
    QFile::remove(dir_ + "/realtime_js.mjs");
    ASSERT_TRUE(QFile::copy(source, dir_ + "/realtime_js.mjs"));
    int code = 0;
    const QString out =
        runProgram("node", {"realtime_js.mjs", QString::fromLatin1(GetParam())}, dir_, 240000, &code);
    std::cout << out.toStdString();
    EXPECT_EQ(code, 0) << out.toStdString();
    // The text before the zero matters: "3 passed, 10 failed" does not contain " passed, 0
    // failed", whereas a search for "0 failed" alone would accept it.
    EXPECT_TRUE(out.contains(" passed, 0 failed")) << out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Versions, RealtimeJsTest, ::testing::Values("1.0.0", "2.0.0"));

}  // namespace
