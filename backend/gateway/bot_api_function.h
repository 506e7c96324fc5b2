#pragma once

#include "backend/gateway/gateway_reply.h"

class PgConnection;
struct Caller;
struct GatewayRequest;
struct GatewaySettings;

// The bot-api function. Owners (with their session) create bots, issue new tokens and delete bots; a bot
// program (with its "vlk_" token in X-Bot-Token) reads and sends messages as the bot's own account, so
// row-level security limits it to the chats it was added to. Secret chats are closed to bots.
class BotApiFunction {
public:
    explicit BotApiFunction(const GatewaySettings& settings) : settings_(settings) {}

    GatewayReply handleOwner(const GatewayRequest& r, PgConnection& conn, const Caller& owner);
    GatewayReply handleBot(const GatewayRequest& r, PgConnection& conn);

private:
    const GatewaySettings& settings_;
};
