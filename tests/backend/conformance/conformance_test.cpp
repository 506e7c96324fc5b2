// Runs conformance.mjs with the official JavaScript client (installed with npm into the build folder on
// first use) against the running local backend.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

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

TEST(ConformanceTest, OfficialJavaScriptClientSeesTheHostedProtocol) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("VELKARO_BACKEND_ENV"))
        << "VELKARO_BACKEND_ENV must name the env.json of a running backend";
    const QString source = qEnvironmentVariable("VELKARO_SOURCE_DIR") + "/tests/backend/conformance/conformance.mjs";
    const QString dir = QDir(QCoreApplication::applicationDirPath()).filePath("conformance-node");
    QDir().mkpath(dir);

    QFile installed(dir + "/node_modules/@supabase/supabase-js/package.json");
    const bool current = QFile::exists(dir + "/node_modules/ws/package.json") && installed.open(QIODevice::ReadOnly) &&
                         QString::fromUtf8(installed.readAll()).contains(QStringLiteral("\"version\": \"%1\"").arg(clientVersion));
    if (!current) {
        QFile pkg(dir + "/package.json");
        ASSERT_TRUE(pkg.open(QIODevice::WriteOnly));
        pkg.write(R"({"name":"velkaro-conformance","private":true,"type":"module"})");
        pkg.close();
        int code = 0;
        const QString out = run("npm", {"install", "--no-audit", "--no-fund", "--loglevel=error",
                                        QStringLiteral("@supabase/supabase-js@%1").arg(clientVersion),
                                        QStringLiteral("ws@%1").arg(wsVersion)},
                                dir, 300000, &code);
        ASSERT_EQ(code, 0) << out.toStdString();
    }
    QFile::remove(dir + "/conformance.mjs");
    ASSERT_TRUE(QFile::copy(source, dir + "/conformance.mjs"));
    int code = 0;
    const QString out = run("node", {"conformance.mjs"}, dir, 240000, &code);
    std::cout << out.toStdString();
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_TRUE(out.contains(" passed, 0 failed")) << out.toStdString();
}

}  // namespace
