// Runs conformance.mjs with the official JavaScript client (installed with npm into the build folder on
// first use) against the running local backend.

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

// The script runs in a Node process of its own, so the test learns its outcome only from the exit
// code and the printed summary.
TEST(ConformanceTest, OfficialJavaScriptClientSeesTheHostedProtocol) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("VELKARO_BACKEND_ENV"))
        << "VELKARO_BACKEND_ENV must name the env.json of a running backend";
    const QString source =
        qEnvironmentVariable("VELKARO_SOURCE_DIR") + "/tests/backend/conformance/conformance.mjs";
    const QString dir = QDir(QCoreApplication::applicationDirPath()).filePath("conformance-node");
    // An empty string means the client is ready; otherwise the text says what went wrong.
    const QString installError = ensureJsClient(dir);
    ASSERT_TRUE(installError.isEmpty()) << installError.toStdString();
    // QFile::copy refuses to overwrite, so the copy from an earlier run has to go first.
    QFile::remove(dir + "/conformance.mjs");
    ASSERT_TRUE(QFile::copy(source, dir + "/conformance.mjs"));
    int code = 0;
    const QString out = runProgram("node", {"conformance.mjs"}, dir, 240000, &code);
    std::cout << out.toStdString();
    EXPECT_EQ(code, 0) << out.toStdString();
    // The comma and space before the zero matter: "10 failed" does not match.
    EXPECT_TRUE(out.contains(" passed, 0 failed")) << out.toStdString();
}

}  // namespace
