/*
 * Owns the listeners, handlers and database pool, and moves requests between them. Without HTTP
 * lanes, requests arrive on the main thread and dispatch queues them on the pool; with lanes,
 * serveHere runs the handler directly on the lane's thread. Both take their handler from routeFor
 * and send realtime paths to the main hub instead. The HTTPS port stays on the main thread in
 * either case. A timer also queues background jobs on the same pool.
 */
#include "backend/gateway/gateway.h"

#include <QDebug>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <stdexcept>

#include "backend/gateway/gateway_server.h"
#include "backend/gateway/realtime_hub.h"
#include "backend/gateway/realtime_relay.h"
#include "backend/gateway/request_transaction.h"

namespace {

// Database workers that ask as the readers of each change on the main thread's hub: all the sockets
// without realtime lanes, else only those of the HTTPS port. A lane's hub asks on its own thread.
constexpr int kRealtimeDbWorkers = 6;
constexpr int kRealtimeDbWorkersBesideLanes = 2;

GatewayReply withCors(GatewayReply r) {
    r.setHeader("Access-Control-Allow-Origin", "*");
    return r;
}

// Answers the browser's question before a cross-origin call. A new custom request header has to be
// added to this list, or browsers will refuse to send it.
GatewayReply corsPreflight() {
    GatewayReply r = GatewayReply::empty(200);
    r.setHeader("Access-Control-Allow-Origin", "*");
    r.setHeader("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    r.setHeader(
        "Access-Control-Allow-Headers",
        "authorization, apikey, x-client-info, content-type, accept, accept-profile, content-profile, "
        "prefer, "
        "range, range-unit, x-upsert, cache-control, x-metadata, x-supabase-api-version, x-retry-count, "
        "x-region, x-bot-token");
    // In seconds: browsers may reuse the answer for up to a day, though some cap it lower.
    r.setHeader("Access-Control-Max-Age", "86400");
    return r;
}

}  // namespace

// The functions handler keeps references to settings_ and storage_, so these members must be
// constructed before it and outlive it.
Gateway::Gateway(GatewaySettings settings, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      pool_(settings_.databaseUrl, settings_.dbPoolSize),
      schemas_({QStringLiteral("public")}),
      auth_(settings_),
      rest_(settings_, schemas_),
      storage_(settings_),
      functions_(settings_, storage_) {}

Gateway::~Gateway() {
    // Lane callbacks capture `this` and use the handlers and the relay, so the lanes go first,
    // while those members still exist.
    realtimeLanes_.reset();
    lanes_.reset();
}

GatewayServer* Gateway::makeServer(QObject* parent, GatewayServer::Dispatcher dispatcher) {
    auto* server = new GatewayServer(std::move(dispatcher), settings_.limits, connections_, parent);
    // Storage decides from method and path where an upload's body is written, before a handler
    // sees the request.
    server->setBodyFolder([this](const QByteArray& method, const QByteArray& path) {
        return storage_.uploadFolder(method, path);
    });
    return server;
}

GatewayServer* Gateway::makeServer(QObject* parent) {
    return makeServer(parent, [this](GatewayRequest r, GatewayServer::Respond respond) {
        dispatch(std::move(r), std::move(respond));
    });
}

void Gateway::start() {
    server_ = makeServer(this);
    QTcpServer* tcp = nullptr;
    // Builds a server for one lane. `lane` is both its parent and the object whose thread gets the
    // answers that come back from the main thread.
    auto laneServer = [this](QObject* lane) {
        return makeServer(lane, [this, lane](GatewayRequest r, GatewayServer::Respond respond) {
            serveHere(std::move(r), std::move(respond), lane);
        });
    };
    relay_ = std::make_shared<RealtimeRelay>();
    // The main thread's hub takes the HTTPS port's sockets, and all of them without realtime lanes.
    const bool realtimeLanes = settings_.httpThreads > 0 && settings_.realtimeThreads > 0;
    realtime_ =
        new RealtimeHub(settings_, realtimeLanes ? kRealtimeDbWorkersBesideLanes : kRealtimeDbWorkers, this);
    // Joined before lanes exist, so the main hub and the lane hubs share one relay from the start.
    realtime_->joinRelay(relay_);
    if (settings_.httpThreads > 0) {
        lanes_ =
            std::make_unique<GatewayLanes>(QStringLiteral("http lane"), settings_.httpThreads, laneServer);
        if (realtimeLanes)
            realtimeLanes_ =
                std::make_unique<GatewayLanes>(QStringLiteral("realtime lane"), settings_.realtimeThreads,
                                               [this, laneServer](QObject* lane) {
                                                   GatewayServer* server = laneServer(lane);
                                                   // Zero database workers: this hub asks on the lane's
                                                   // own thread.
                                                   auto* hub = new RealtimeHub(settings_, 0, lane);
                                                   hub->joinRelay(relay_);
                                                   hub->attach(server);
                                                   return server;
                                               });
        // Accepts on the one port and is given the main server and both sets of lanes to share
        // connections among; the realtime pointer is null when there are none.
        tcp = new RoutingListener(server_, lanes_.get(), realtimeLanes_.get());
    } else {
        tcp = new QTcpServer(server_);
        server_->listenOn(tcp);
    }
    if (!tcp->listen(settings_.address, settings_.port))
        throw std::runtime_error("cannot listen on " + settings_.baseUrl().toStdString() + ": " +
                                 tcp->errorString().toStdString());
    // Port 0 means no HTTPS. It has to come before the attach calls below, which test whether
    // tlsServer_ was made.
    if (settings_.tlsPort) startTls();
    realtime_->attach(server_);
    if (tlsServer_) realtime_->attach(tlsServer_);
    connect(&jobs_, &QTimer::timeout, this, &Gateway::runJobs);
    // Milliseconds, so due jobs start up to about 5 seconds late.
    jobs_.start(5000);
    qInfo().noquote() << "velkaro-backend listening on" << settings_.baseUrl();
}

// Returns a handler and leaves `now` alone, or returns null with the finished answer in `now`. The
// lambdas capture nothing and receive the Gateway as an argument, so a Route can be copied to
// another thread freely.
Gateway::Route Gateway::routeFor(const GatewayRequest& request, GatewayReply* now) {
    if (request.method == "OPTIONS") {
        *now = corsPreflight();
        return nullptr;
    }
    // The bare path without the final slash is accepted here and for rest; storage and functions
    // need something under the prefix.
    if (request.under("/auth/v1/") || request.rawPath == "/auth/v1")
        return [](Gateway& g, const GatewayRequest& r, PgConnection& c) {
            return withCors(g.auth_.handle(r, c));
        };
    if (request.under("/rest/v1/") || request.rawPath == "/rest/v1")
        return [](Gateway& g, const GatewayRequest& r, PgConnection& c) {
            return withCors(g.rest_.handle(r, c));
        };
    if (request.under("/storage/v1/"))
        return [](Gateway& g, const GatewayRequest& r, PgConnection& c) {
            return withCors(g.storage_.handle(r, c));
        };
    if (request.under("/functions/v1/"))
        return [](Gateway& g, const GatewayRequest& r, PgConnection& c) {
            return withCors(g.functions_.handle(r, c));
        };
    *now = withCors(GatewayReply::json(404, QJsonObject{{"message", "no route matched"}}));
    return nullptr;
}

namespace {
bool forRealtime(const GatewayRequest& r) {
    // Preflights are left out so that routeFor answers them like those of other paths.
    return r.method != "OPTIONS" && r.under("/realtime/v1/");
}
}  // namespace

void Gateway::dispatch(GatewayRequest request, GatewayServer::Respond respond) {
    // Realtime requests go straight to the hub on this thread and never take a pool worker.
    if (forRealtime(request)) return realtime_->handleHttp(request, std::move(respond));
    GatewayReply now;
    const Route route = routeFor(request, &now);
    if (!route) return respond(std::move(now));
    // The worker runs after this function has returned, so the request moves into the job. The
    // reply is delivered back on the main thread, and only while the gateway exists.
    pool_.run(
        [this, route, request = std::move(request)](PgConnection& c) { return route(*this, request, c); },
        this, std::move(respond));
}

// Runs on the lane's thread and blocks it until the handler is done, so a slow statement delays
// that lane's other connections but not the main thread.
void Gateway::serveHere(GatewayRequest request, GatewayServer::Respond respond, QObject* lane) {
    if (forRealtime(request)) {
        // The hub lives on the main thread; its answer comes back to the lane's.
        QMetaObject::invokeMethod(
            this,
            [this, request = std::move(request), respond = std::move(respond), lane]() {
                realtime_->handleHttp(request, [respond, lane](GatewayReply reply) {
                    // Queued to the lane because the connection belongs to its thread. If the lane
                    // is destroyed first, Qt drops the call.
                    QMetaObject::invokeMethod(
                        lane, [respond, reply = std::move(reply)]() { respond(reply); },
                        Qt::QueuedConnection);
                });
            },
            Qt::QueuedConnection);
        return;
    }
    GatewayReply now;
    const Route route = routeFor(request, &now);
    if (!route) return respond(std::move(now));
    // On this thread until it returns: the request is only lent to the handler.
    const DbPool::Job job = [this, route, &request](PgConnection& c) { return route(*this, request, c); };
    // Uses the lane thread's own connection, not one of the pool's workers, so lanes add to the
    // number of open connections.
    respond(pool_.runHere(job));
}

void Gateway::startTls() {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(settings_.tlsDir() + "/server.crt");
    QFile keyFile(settings_.tlsDir() + "/server.key");
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        throw std::runtime_error("no TLS certificate or key in " + settings_.tlsDir().toStdString());
    // Read as an RSA key in PEM form; a key of another kind comes out null and stops the start
    // below.
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) throw std::runtime_error("the TLS key cannot be read");
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    tlsServer_ = makeServer(this);
    auto* tls = new QSslServer(tlsServer_);
    tlsServer_->listenOn(tls);
    // Set before listen(), so the first handshake already has the certificate.
    tls->setSslConfiguration(config);
    if (!tls->listen(settings_.address, settings_.tlsPort))
        throw std::runtime_error("cannot listen on " + settings_.tlsBaseUrl().toStdString() + ": " +
                                 tls->errorString().toStdString());
    qInfo().noquote() << "velkaro-backend listening on" << settings_.tlsBaseUrl();
}

void Gateway::runJobs() {
    // One run at a time; a slow run is not stacked up behind. The flag is cleared on the main thread
    // whatever the run did, even when the worker could not reach the database at all.
    if (jobsRunning_) return;
    // Read and written on the main thread alone, here and in the callback below, so it needs no
    // lock.
    jobsRunning_ = true;
    auto job = [this](PgConnection& c) {
        try {
            c.run("SELECT jobs.run_due()");
        } catch (const PgError& e) {
            // A lost connection skips the file cleanup and goes to runHere, which discards it.
            // After other errors the cleanup still runs.
            if (e.isConnectionFailure()) throw;
            // Until the jobs schema exists there is nothing to run.
            if (e.sqlstate() != "42883" && e.sqlstate() != "3F000")
                qWarning().noquote() << "jobs.run_due failed:" << e.sqlstate() << e.message();
        }
        // Bytes of rows deleted by anyone, not only by the jobs above.
        storage_.dropDeletedFiles(c);
        return GatewayReply::empty(204);
    };
    // With a run of 12 seconds, the ticks at 5 and 10 return early and the one at 15 starts the
    // next.
    pool_.run(std::move(job), this, [this](const GatewayReply&) { jobsRunning_ = false; });
}
