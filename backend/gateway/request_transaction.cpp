#include "backend/gateway/request_transaction.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVarLengthArray>
#include <algorithm>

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

RequestTransaction::RequestTransaction(PgConnection& conn, const Caller& caller,
                                       const GatewayRequest* request, bool readOnly,
                                       const QList<PgConnection::Step>& statements, QList<PgResult>& results)
    : conn_(conn) {
    SqlParams p;
    claimsParams(caller, request, p);
    QList<PgConnection::Step> steps = opening(readOnly, p);
    steps += statements;
    results = conn.pipeline(steps);
    open_ = true;
    results.remove(0, 2);
}

namespace {

// Sent with every request: texts kept once rather than built each time. Every setting is local to the
// transaction, so none of them outlives the request on the connection.
const QByteArray& claimsStatement() {
    static const QByteArray sql =
        "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true),"
        " set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true),"
        " set_config('request.jwt.claim.email', $4, true), set_config('request.method', $5, true),"
        " set_config('request.path', $6, true), set_config('request.headers', $7, true)";
    return sql;
}

// For a transaction not begun as READ ONLY: the same, and read-only from here on.
const QByteArray& readOnlyClaimsStatement() {
    static const QByteArray sql = claimsStatement() + ", set_config('transaction_read_only', 'on', true)";
    return sql;
}

// The caller's credentials stay out of what SQL can read back.
bool credential(const QByteArray& name) {
    return name == "authorization" || name == "apikey" || name == "cookie";
}

}  // namespace

QByteArray RequestTransaction::headersJson(const GatewayRequest& request) {
    // Written directly when every name and value is printable ASCII (as good as always); otherwise as
    // QJsonDocument writes it, which also mends bytes that are not UTF-8. Keys sorted, as QJsonObject keeps
    // them.
    QVarLengthArray<QHash<QByteArray, QByteArray>::const_iterator, 16> kept;
    qsizetype size = 2;
    bool plain = true;
    auto printable = [](const QByteArray& s) {
        for (const char ch : s)
            if (uchar(ch) < 0x20 || uchar(ch) > 0x7e) return false;
        return true;
    };
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        if (credential(it.key())) continue;
        kept.append(it);
        size += it.key().size() + it.value().size() + 6;
        plain = plain && printable(it.key()) && printable(it.value());
    }
    if (!plain) {
        QJsonObject headers;
        for (const auto& it : kept)
            headers.insert(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
        return QJsonDocument(headers).toJson(QJsonDocument::Compact);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    QByteArray out;
    out.reserve(size + 16);
    auto string = [&out](const QByteArray& s) {
        out += '"';
        for (const char ch : s) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        out += '"';
    };
    out += '{';
    for (const auto& it : kept) {
        if (out.size() > 1) out += ',';
        string(it.key());
        out += ':';
        string(it.value());
    }
    out += '}';
    return out;
}

void RequestTransaction::claimsParams(const Caller& caller, const GatewayRequest* request, SqlParams& p) {
    p.add(caller.role);
    p.add(caller.claimsJson.isEmpty() ? QByteArray("{}") : caller.claimsJson);
    p.add(caller.userId);
    p.add(caller.claims.value(QLatin1String("email")).toString());
    p.add(request ? request->method : QByteArray("POST"));
    p.add(request ? QByteArray::fromPercentEncoding(request->rawPath) : QByteArray("/"));
    p.add(request ? headersJson(*request) : QByteArray("{}"));
}

QList<PgConnection::Step> RequestTransaction::opening(bool readOnly, const SqlParams& claims) {
    static const QByteArray beginRead = "BEGIN READ ONLY";
    static const QByteArray begin = "BEGIN";
    return {{readOnly ? beginRead : begin, nullptr, true}, {claimsStatement(), &claims, true}};
}

void RequestTransaction::becomeCaller(const Caller& caller, const GatewayRequest* request) {
    SqlParams p;
    claimsParams(caller, request, p);
    conn_.pipeline({{claimsStatement(), &p, true}});
}

QList<PgResult> RequestTransaction::oneShot(PgConnection& conn, const Caller& caller,
                                            const GatewayRequest* request, bool readOnly,
                                            const QList<PgConnection::Step>& statements, bool rollback) {
    static const QByteArray rollbackSql = "ROLLBACK";
    SqlParams p;
    claimsParams(caller, request, p);
    if (rollback) {
        QList<PgConnection::Step> steps = opening(readOnly, p);
        steps.reserve(statements.size() + 3);
        steps += statements;
        steps.append({rollbackSql, nullptr, true});
        return conn.pipeline(steps).mid(2, statements.size());
    }
    // Statements sent before one sync already run as one transaction: it commits at the sync, and a
    // failure anywhere rolls all of it back. BEGIN and COMMIT would only cost the server two more.
    QList<PgConnection::Step> steps;
    steps.reserve(statements.size() + 1);
    steps.append({readOnly ? readOnlyClaimsStatement() : claimsStatement(), &p, true});
    steps += statements;
    return conn.pipeline(steps).mid(1, statements.size());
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
