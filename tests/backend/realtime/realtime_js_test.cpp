// Runs realtime_js.mjs, the official JavaScript client's realtime, against the running local backend
// with both protocol versions. The client is installed with npm into the build folder on first use.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <iostream>

namespace {

constexpr const char* clientVersion = "2.109.0";
constexpr const char* wsVersion = "8.18.0";

QString run(const QString& program, const QStringList& args, const QString& dir, int timeoutMs, int* exitCode) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        *exitCode = -1;
    } else {
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    return QString::fromUtf8(p.readAll());
}

class RealtimeJsTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        dir_ = QDir(QCoreApplication::applicationDirPath()).filePath("realtime-node");
        QDir().mkpath(dir_);
        QFile installed(dir_ + "/node_modules/@supabase/supabase-js/package.json");
        const bool current = QFile::exists(dir_ + "/node_modules/ws/package.json") && installed.open(QIODevice::ReadOnly) &&
                             QString::fromUtf8(installed.readAll()).contains(QStringLiteral("\"version\": \"%1\"").arg(clientVersion));
        if (current) return;
        QFile pkg(dir_ + "/package.json");
        if (!pkg.open(QIODevice::WriteOnly)) return;
        pkg.write(R"({"name":"velkaro-realtime-conformance","private":true,"type":"module"})");
        pkg.close();
        int code = 0;
        installLog_ = run("npm",
                          {"install", "--no-audit", "--no-fund", "--loglevel=error",
                           QStringLiteral("@supabase/supabase-js@%1").arg(clientVersion), QStringLiteral("ws@%1").arg(wsVersion)},
                          dir_, 300000, &code);
        installFailed_ = code != 0;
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
    const QString source = qEnvironmentVariable("VELKARO_SOURCE_DIR") + "/tests/backend/realtime/realtime_js.mjs";
    QFile::remove(dir_ + "/realtime_js.mjs");
    ASSERT_TRUE(QFile::copy(source, dir_ + "/realtime_js.mjs"));
    int code = 0;
    const QString out = run("node", {"realtime_js.mjs", QString::fromLatin1(GetParam())}, dir_, 240000, &code);
    std::cout << out.toStdString();
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_TRUE(out.contains(" passed, 0 failed")) << out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Versions, RealtimeJsTest, ::testing::Values("1.0.0", "2.0.0"));

}  // namespace
