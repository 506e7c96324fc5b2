#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

// What the gateway is told at start: the settings file written once by the start script, plus the
// database address from the environment (its port may change between starts).
struct GatewaySettings {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;
    QByteArray jwtSecret;
    qint64 keysIssuedAt = 0;
    QString dataDir;
    int jwtExpirySeconds = 3600;
    int dbPoolSize = 8;
    // Threads serving plain HTTP connections, each with its own database connection ("http_threads");
    // 0 serves them all on the main thread.
    int httpThreads = 32;
    // Threads sharing the plain port's realtime sockets, each with its own change listener and a database
    // connection that asks as each reader of a change ("realtime_threads"); 0 keeps them on the main
    // thread.
    int realtimeThreads = 16;
    int refreshReuseSeconds = 10;
    QByteArray databaseUrl;
    // HTTPS beside plain HTTP when a port is given (VELKARO_TLS_PORT or "tls_port"); the certificate and
    // key are <data_dir>/tls/server.crt and server.key, signed by the local authority tls/ca.crt.
    quint16 tlsPort = 0;
    // What one client may take of the HTTP front ("connection_limits" in the settings file).
    struct ConnectionLimits {
        // Above the REST query limit and the storage object limit, so those answer with their own errors.
        int maxHeaderBytes = 64 * 1024;
        qint64 maxBodyBytes = 64LL * 1024 * 1024;
        int requestSeconds = 10;  // for a request's head to arrive whole, or between bytes of its body
        int idleSeconds = 60;     // with no request on the way and no reply owed
        int perAddress = 1024;
        int queuedReplies = 64;
        qint64 unsentReplyBytes = 16LL * 1024 * 1024;
    } limits;
    // Minted from the secret at load: long-lived tokens for the anon and service roles.
    QByteArray anonKey;
    QByteArray serviceKey;

    QString baseUrl() const;
    QString tlsBaseUrl() const;
    QString tlsDir() const;
    QString storageDir() const;
    QString outboxDir() const;

    // Throws std::runtime_error with a readable reason.
    static GatewaySettings load(const QString& path);
};
