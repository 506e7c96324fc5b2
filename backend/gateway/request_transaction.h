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
    explicit RequestTransaction(PgConnection& conn);
    ~RequestTransaction();
    RequestTransaction(const RequestTransaction&) = delete;
    RequestTransaction& operator=(const RequestTransaction&) = delete;

    PgResult exec(const QByteArray& sql, const SqlParams& params = {}) { return conn_.exec(sql, params); }
    // A whole read as the caller in one round trip: begin, role and claims, the statements, then commit (or
    // roll back). Returns the statements' results.
    static QList<PgResult> oneShot(PgConnection& conn, const Caller& caller, const GatewayRequest* request,
                                   bool readOnly, const QList<PgConnection::Step>& statements,
                                   bool rollback = false);
    // Takes on the caller's role part-way through (after the gateway's own look-ups).
    void becomeCaller(const Caller& caller, const GatewayRequest* request);
    void commit();
    void rollback();
    PgConnection& connection() { return conn_; }

private:
    static QByteArray claimsStatement();
    static void claimsParams(const Caller& caller, const GatewayRequest* request, SqlParams& p);

    PgConnection& conn_;
    bool open_ = false;
};
