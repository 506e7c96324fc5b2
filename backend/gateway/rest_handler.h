#pragma once

#include <memory>

#include "backend/gateway/gateway_reply.h"

class PgConnection;
class SchemaRegistry;
class BuiltReads;
struct GatewayRequest;
struct GatewaySettings;

// /rest/v1: tables and procedures. Runs on a database worker; each request is one transaction as the caller.
class RestHandler {
public:
    RestHandler(const GatewaySettings& settings, SchemaRegistry& schemas);
    ~RestHandler();

    GatewayReply handle(const GatewayRequest& request, PgConnection& conn);

private:
    const GatewaySettings& settings_;
    SchemaRegistry& schemas_;
    std::unique_ptr<BuiltReads> reads_;
};
