#pragma once

#include "backend/gateway/bot_api_function.h"
#include "backend/gateway/gateway_reply.h"

class PgConnection;
class StorageHandler;
struct Caller;
struct GatewayRequest;
struct GatewaySettings;

// /functions/v1/<name>: the edge functions, as handlers inside the gateway. A caller's token is verified
// first (as the hosted platform does); bot-api also takes a bot's own token instead.
class FunctionsHandler {
public:
    FunctionsHandler(const GatewaySettings& settings, const StorageHandler& storage)
        : settings_(settings), storage_(storage), bots_(settings) {}

    GatewayReply handle(const GatewayRequest& request, PgConnection& conn);

    // The key that signs room tokens ({sub, room, iat, exp}, HS256), for the room layer that checks them.
    static QByteArray roomTokenKey(const GatewaySettings& settings);

private:
    GatewayReply deleteAccount(const GatewayRequest& r, PgConnection& conn, const Caller& caller);
    GatewayReply roomToken(const GatewayRequest& r, PgConnection& conn, const Caller& caller);
    GatewayReply translate(const GatewayRequest& r);

    const GatewaySettings& settings_;
    const StorageHandler& storage_;
    BotApiFunction bots_;
};
