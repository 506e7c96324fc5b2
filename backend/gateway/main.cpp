#include <malloc.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <stdexcept>

#include "backend/gateway/gateway.h"

int main(int argc, char** argv) {
    // Reply and row buffers of a few hundred kilobytes come and go with every request: kept in the
    // heap rather than mapped and unmapped each time, and the heap's top not handed back after each.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    // A server needs no GLib integration, and Qt's own event dispatcher costs less per wake-up.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velkaro-backend"));
    QCommandLineParser cli;
    cli.setApplicationDescription(
        QStringLiteral("Local backend gateway: auth, REST, storage and functions over PostgreSQL."));
    cli.addHelpOption();
    cli.addOption({QStringLiteral("settings"),
                   QStringLiteral("Settings file written by scripts/backend-start."),
                   QStringLiteral("file")});
    cli.addOption({QStringLiteral("print-env"),
                   QStringLiteral("Print the client environment (address and keys) and exit.")});
    cli.process(app);
    if (!cli.isSet(QStringLiteral("settings"))) {
        std::fprintf(stderr, "velkaro-backend: --settings <file> is required\n");
        return 2;
    }
    try {
        GatewaySettings settings = GatewaySettings::load(cli.value(QStringLiteral("settings")));
        if (cli.isSet(QStringLiteral("print-env"))) {
            const QJsonObject env{{"SUPABASE_URL", settings.baseUrl()},
                                  {"SUPABASE_ANON_KEY", QString::fromUtf8(settings.anonKey)},
                                  {"SUPABASE_SERVICE_ROLE_KEY", QString::fromUtf8(settings.serviceKey)},
                                  {"DATABASE_URL", QString::fromUtf8(settings.databaseUrl)},
                                  {"JWT_SECRET", QString::fromUtf8(settings.jwtSecret)}};
            QJsonObject withTls = env;
            if (settings.tlsPort) {
                withTls.insert("SUPABASE_TLS_URL", settings.tlsBaseUrl());
                withTls.insert("SUPABASE_CA_FILE", settings.tlsDir() + "/ca.crt");
            }
            std::fputs(QJsonDocument(withTls).toJson().constData(), stdout);
            return 0;
        }
        if (settings.databaseUrl.isEmpty())
            throw std::runtime_error("no database address (VELKARO_DATABASE_URL)");
        Gateway gateway(std::move(settings));
        gateway.start();
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkaro-backend: %s\n", e.what());
        return 1;
    }
}
