#include "backend/gateway/request_transaction.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_request.h"

RequestTransaction::RequestTransaction(PgConnection& conn) : conn_(conn) {
    conn_.run("BEGIN");
    open_ = true;
}

RequestTransaction::RequestTransaction(PgConnection& conn, const Caller& caller,
                                       const GatewayRequest* request, bool readOnly)
    : conn_(conn) {
    conn_.run(readOnly ? "BEGIN READ ONLY" : "BEGIN");
    open_ = true;
    becomeCaller(caller, request);
}

QByteArray RequestTransaction::claimsStatement() {
    return "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true),"
           " set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true),"
           " set_config('request.jwt.claim.email', $4, true), set_config('request.method', $5, true),"
           " set_config('request.path', $6, true), set_config('request.headers', $7, true)";
}

void RequestTransaction::claimsParams(const Caller& caller, const GatewayRequest* request, SqlParams& p) {
    p.add(caller.role);
    p.add(caller.claimsJson.isEmpty() ? QByteArray("{}") : caller.claimsJson);
    p.add(caller.userId);
    p.add(caller.claims.value("email").toString());
    QJsonObject headers;
    if (request) {
        for (auto it = request->headers.cbegin(); it != request->headers.cend(); ++it) {
            // The caller's credentials stay out of what SQL can read back.
            if (it.key() == "authorization" || it.key() == "apikey" || it.key() == "cookie") continue;
            headers.insert(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
        }
    }
    p.add(request ? request->method : QByteArray("POST"));
    p.add(request ? QByteArray::fromPercentEncoding(request->rawPath) : QByteArray("/"));
    p.add(QJsonDocument(headers).toJson(QJsonDocument::Compact));
}

void RequestTransaction::becomeCaller(const Caller& caller, const GatewayRequest* request) {
    SqlParams p;
    claimsParams(caller, request, p);
    conn_.exec(claimsStatement(), p);
}

QList<PgResult> RequestTransaction::oneShot(PgConnection& conn, const Caller& caller,
                                            const GatewayRequest* request, bool readOnly,
                                            const QList<PgConnection::Step>& statements, bool rollback) {
    SqlParams p;
    claimsParams(caller, request, p);
    QList<PgConnection::Step> steps{{readOnly ? "BEGIN READ ONLY" : "BEGIN", nullptr},
                                    {claimsStatement(), &p}};
    steps += statements;
    steps.append({rollback ? "ROLLBACK" : "COMMIT", nullptr});
    QList<PgResult> results = conn.pipeline(steps);
    return results.mid(2, statements.size());
}

RequestTransaction::~RequestTransaction() {
    if (!open_) return;
    try {
        rollback();
    } catch (...) {
        // The connection is reset by the pool when it is broken.
    }
}

void RequestTransaction::commit() {
    open_ = false;
    conn_.run("COMMIT");
}

void RequestTransaction::rollback() {
    open_ = false;
    if (conn_.inTransaction()) conn_.run("ROLLBACK");
}
