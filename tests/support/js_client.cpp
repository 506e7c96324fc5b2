/*
 * Runs child programs synchronously and uses that to install the pinned npm packages. An install
 * is skipped when the folder already holds them, so repeated calls with one folder cost only two
 * file checks.
 */
#include "tests/support/js_client.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <iostream>

namespace testing_support {

QString runProgram(const QString& program, const QStringList& args, const QString& dir, int timeoutMs,
                   int* exitCode, bool mergeErrors) {
    QProcess p;
    p.setWorkingDirectory(dir);
    if (mergeErrors) p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // Also false when the program could not start, so that too yields -1. The second wait lets a
    // killed process end before its remaining output is read.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        *exitCode = -1;
    } else {
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    if (!mergeErrors) std::cerr << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString ensureJsClient(const QString& dir) {
    QDir().mkpath(dir);
    QFile installed(dir + QStringLiteral("/node_modules/@supabase/supabase-js/package.json"));
    // The quotes are part of the search text, so "2.109.0" does not match a longer version such as
    // "2.109.01".
    const bool current =
        QFile::exists(dir + QStringLiteral("/node_modules/ws/package.json")) &&
        installed.open(QIODevice::ReadOnly) &&
        QString::fromUtf8(installed.readAll())
            .contains(QStringLiteral("\"version\": \"%1\"").arg(QLatin1String(kJsClientVersion)));
    if (current) return {};
    // npm installs into the nearest parent that has a package.json, so this one keeps node_modules
    // inside `dir`.
    QFile pkg(dir + QStringLiteral("/package.json"));
    if (!pkg.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write ") + pkg.fileName();
    pkg.write(R"({"name":"velkaro-js-probe","private":true,"type":"module"})");
    pkg.close();
    int code = 0;
    const QString out =
        runProgram(QStringLiteral("npm"),
                   {QStringLiteral("install"), QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
                    QStringLiteral("--loglevel=error"),
                    QStringLiteral("@supabase/supabase-js@%1").arg(QLatin1String(kJsClientVersion)),
                    QStringLiteral("ws@%1").arg(QLatin1String(kWsVersion))},
                   dir, 300000, &code);
    // A timeout after five minutes gives -1 and so counts as a failure.
    return code == 0 ? QString() : out + QStringLiteral("\nnpm install failed");
}

}  // namespace testing_support
