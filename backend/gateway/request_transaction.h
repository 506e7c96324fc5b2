#pragma once

#include "backend/gateway/pg_connection.h"

struct Caller;
struct GatewayRequest;

// One request's transaction. As a caller it switches to the caller's role and exposes the claims to SQL;
// without one it runs as the gateway's login role (the auth service's own tables, jobs).
// Rolled back unless committed.
class RequestTransaction {
public:
    RequestTransaction(PgConnection& conn, const Caller& caller, const GatewayRequest* request,
                       bool readOnly);
    // BEGIN and the caller's role go out with `statements`, in one round trip; their results go to
    // `results`, and the transaction stays open.
    RequestTransaction(PgConnection& conn, const Caller& caller, const GatewayRequest* request, bool readOnly,
                       const QList<PgConnection::Step>& statements, QList<PgResult>& results);
    explicit RequestTransaction(PgConnection& conn);
    ~RequestTransaction();
    RequestTransaction(const RequestTransaction&) = delete;
    RequestTransaction& operator=(const RequestTransaction&) = delete;

    PgResult exec(const QByteArray& sql, const SqlParams& params = {}) { return conn_.exec(sql, params); }
    // A whole request as the caller in one round trip and one transaction: role and claims, then the
    // statements; committed unless `rollback`. Returns the statements' results.
    static QList<PgResult> oneShot(PgConnection& conn, const Caller& caller, const GatewayRequest* request,
                                   bool readOnly, const QList<PgConnection::Step>& statements,
                                   bool rollback = false);
    // Takes on the caller's role part-way through (after the gateway's own look-ups).
    void becomeCaller(const Caller& caller, const GatewayRequest* request);
    void commit();
    void rollback();
    PgConnection& connection() { return conn_; }

    // The request's headers as SQL reads them (request.headers), without the caller's credentials.
    static QByteArray headersJson(const GatewayRequest& request);

private:
    static void claimsParams(const Caller& caller, const GatewayRequest* request, SqlParams& p);
    static QList<PgConnection::Step> opening(bool readOnly, const SqlParams& claims);

    PgConnection& conn_;
    bool open_ = false;
};
