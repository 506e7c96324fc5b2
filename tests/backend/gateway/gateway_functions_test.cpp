// The edge functions: the framework's errors, delete-account, the room token, translate to a target no
// installed pair reaches, and both sides of bot-api.

#include "tests/backend/gateway/gateway_fixture.h"

using namespace gateway_fixture;

namespace {

// An empty bearer sends the project key in its place, which is how the tests call a function
// without a user.
Reply call(const QString& name, const QJsonObject& body, const QString& bearer) {
    return send("POST", "/functions/v1/" + name, keyHeaders(bearer), QJsonDocument(body).toJson());
}

Reply botCall(const QString& token, const QJsonObject& body) {
    // The bot interface takes only its own token: no project key.
    return send("POST", "/functions/v1/bot-api",
                {{"X-Bot-Token", token.toUtf8()}, {"Content-Type", "application/json"}},
                QJsonDocument(body).toJson());
}

// The query names no owner: it relies on the caller's token to limit the rows to their own chats.
// The result is empty if there is no such chat, so check it before use.
QString savedChatOf(const Session& s) {
    const Reply r = send("GET", "/rest/v1/chats?select=id&kind=eq.saved", keyHeaders(s.accessToken));
    return r.array().at(0).toObject().value("id").toString();
}

// Decodes the middle part of the token without checking its signature. Text without dots gives an
// empty object instead of an error.
QJsonObject claimsOf(const QString& token) {
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(token.toUtf8().split('.').value(1), QByteArray::Base64UrlEncoding))
        .object();
}

TEST(GatewayFunctionsTest, FrameworkErrors) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    // The caller is properly signed in, so the 404 can only be about the function's name.
    const Reply unknown = call("no-such-function", {}, s.accessToken);
    EXPECT_EQ(unknown.status, 404);
    // Built by hand because keyHeaders() always adds an Authorization header, and this case needs
    // a request with the project key alone.
    Headers noAuth = {{"apikey", env().anonKey.toUtf8()}, {"Content-Type", "application/json"}};
    const Reply missing = send("POST", "/functions/v1/translate", noAuth, "{}");
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.object().value("message").toString(), "Missing authorization header");
    // Functions that act for a user refuse the bare project key.
    EXPECT_EQ(call("delete-account", {{"confirm", "borrar"}}, {}).status, 401);

    const Reply translated =
        call("translate", {{"text", "hola a todos mis amigos"}, {"target", "de"}}, s.accessToken);
    // Text, target and caller are all in order, so an unreachable language is reported as 422 with
    // a message meant for the user.
    EXPECT_EQ(translated.status, 422);
    EXPECT_EQ(translated.object().value("error").toString(), "Este servidor no sabe traducir a ese idioma");
}

TEST(GatewayFunctionsTest, DeleteAccountNeedsTheConfirmationWord) {
    REQUIRE_BACKEND();
    const Session s = signUp(QStringLiteral("delete-me-1"));
    Headers up = keyHeaders(s.accessToken);
    // The upload is plain text, so the JSON content type that keyHeaders() sets has to be
    // replaced.
    for (auto& h : up)
        if (h.first == "Content-Type") h.second = "text/plain";
    // Stores a file under the user's own id, so that the deletion has something to clear away
    // besides the account; the count on storage.objects further down looks for it.
    ASSERT_EQ(send("POST", "/storage/v1/object/stories/" + s.userId + "/f.txt", up, "x").status, 200);

    // A wrong word must change nothing: the next call uses the same access token and still has to
    // find the account.
    const Reply wrong = call("delete-account", {{"confirm", "nope"}}, s.accessToken);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_FALSE(wrong.object().value("error").toString().isEmpty());
    // Without a user name the word is "borrar", in any case.
    const Reply done = call("delete-account", {{"confirm", " BORRAR "}}, s.accessToken);
    ASSERT_EQ(done.status, 200) << done.body.toStdString();
    EXPECT_TRUE(done.object().value("ok").toBool());
    EXPECT_EQ(sql("SELECT count(*) FROM auth.users WHERE id = '" + s.userId + "'"), "0");
    // SET ROLE and the query share one psql session, so the role holds for the SELECT. The command
    // tag is not printed, which leaves only the number for toInt().
    EXPECT_EQ(sql("SET ROLE service_role; SELECT count(*) FROM storage.objects WHERE name LIKE '" + s.userId +
                  "/%'")
                  .toInt(),
              0);
    // The password was right until the deletion, so the refusal shows that the login is gone along
    // with the rows.
    const Reply signIn =
        send("POST", "/auth/v1/token?grant_type=password", keyHeaders(),
             QJsonDocument(QJsonObject{{"email", s.email}, {"password", "delete-me-1"}}).toJson());
    EXPECT_EQ(signIn.status, 400);
}

TEST(GatewayFunctionsTest, RoomTokenOnlyForMembers) {
    REQUIRE_BACKEND();
    const Session a = signUp(), b = signUp();
    // A chat that belongs to a alone, which makes b the outsider below without any further setup.
    const QString chat = savedChatOf(a);
    ASSERT_FALSE(chat.isEmpty());
    const Reply ok = call("livekit-token", {{"chat_id", chat}}, a.accessToken);
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    EXPECT_TRUE(ok.object().value("url").toString().startsWith("ws://"));
    // The token has to name both the caller and this one room: a token without the room would not
    // be tied to the membership that was just checked.
    const QJsonObject claims = claimsOf(ok.object().value("token").toString());
    EXPECT_EQ(claims.value("sub").toString(), a.userId);
    EXPECT_EQ(claims.value("room").toString(), "chat:" + chat);
    // The room token is no API token.
    EXPECT_EQ(send("GET", "/rest/v1/chats", keyHeaders(ok.object().value("token").toString())).status, 401);

    // b has a valid session, so the refusal is about membership, hence 403 and not 401.
    const Reply outsider = call("livekit-token", {{"chat_id", chat}}, b.accessToken);
    EXPECT_EQ(outsider.status, 403);
    EXPECT_FALSE(outsider.object().value("error").toString().isEmpty());
}

TEST(GatewayFunctionsTest, BotsAreCreatedUsedAndRevoked) {
    REQUIRE_BACKEND();
    const Session owner = signUp(), stranger = signUp();
    // The random part keeps repeated runs from meeting the 409 tested below. The "_bot" ending is
    // required, as the refused "nobotsuffix" shows.
    const QString username = "t" + QUuid::createUuid().toString(QUuid::Id128).left(8) + "_bot";
    EXPECT_EQ(call("bot-api", {{"method", "createBot"}, {"name", "X"}, {"username", "nobotsuffix"}},
                   owner.accessToken)
                  .status,
              400);
    // The bot is managed with the owner's session through call(); everything it does itself goes
    // through botCall() with the token from this reply.
    const Reply created =
        call("bot-api",
             {{"method", "createBot"}, {"name", "Avisos"}, {"username", username}, {"description", "d"}},
             owner.accessToken);
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QString token = created.object().value("token").toString();
    const QString botId = created.object().value("bot_id").toString();
    EXPECT_TRUE(token.startsWith("vlk_"));
    // The user name is already taken by the bot just made, and having the same owner makes no
    // difference.
    EXPECT_EQ(call("bot-api", {{"method", "createBot"}, {"name", "Again"}, {"username", username}},
                   owner.accessToken)
                  .status,
              409);
    // psql prints a true boolean as "t".
    EXPECT_EQ(sql("SET ROLE service_role; SELECT is_bot FROM public.profiles WHERE id = '" + botId + "'"),
              "t");

    const Reply me = botCall(token, {{"method", "getMe"}});
    EXPECT_EQ(me.object().value("result").toObject().value("username").toString(), username);

    // Naming the bot as a member puts it into the group; the caller is not listed, yet can post
    // there below.
    const Reply group =
        send("POST", "/rest/v1/rpc/create_chat", keyHeaders(owner.accessToken),
             QJsonDocument(
                 QJsonObject{{"p_kind", "group"}, {"p_title", "Con bot"}, {"p_members", QJsonArray{botId}}})
                 .toJson());
    ASSERT_EQ(group.status, 200) << group.body.toStdString();
    // The function returns a bare JSON string, and a document is expected to be an array or object
    // at the top level. In brackets it becomes an array of one, from which the id is read without
    // its quotes.
    const QString chat = QJsonDocument::fromJson("[" + group.body + "]").array().at(0).toString();
    // The bot is not in its owner's saved chat and gets 404 there: being owned by someone opens
    // none of their chats.
    EXPECT_EQ(botCall(token, {{"method", "getChat"}, {"chat_id", savedChatOf(owner)}}).status, 404);
    EXPECT_EQ(botCall(token, {{"method", "getChat"}, {"chat_id", chat}})
                  .object()
                  .value("result")
                  .toObject()
                  .value("title")
                  .toString(),
              "Con bot");

    const Reply sent =
        send("POST", "/rest/v1/messages", keyHeaders(owner.accessToken),
             QJsonDocument(QJsonObject{{"chat_id", chat}, {"sender_id", owner.userId}, {"body", "hola bot"}})
                 .toJson());
    ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
    // Without an offset the waiting updates come back. Exactly one is expected, so creating the
    // group must not count as an update.
    const Reply updates = botCall(token, {{"method", "getUpdates"}});
    const QJsonArray got = updates.object().value("result").toArray();
    ASSERT_EQ(got.size(), 1) << updates.body.toStdString();
    EXPECT_EQ(got.at(0).toObject().value("text").toString(), "hola bot");
    const QString next = updates.object().value("next_offset").toString();
    // Passing `next_offset` back skips what has already been delivered; a bot that leaves it out
    // has no way to say what it has seen.
    EXPECT_EQ(botCall(token, {{"method", "getUpdates"}, {"offset", next}})
                  .object()
                  .value("result")
                  .toArray()
                  .size(),
              0);

    const Reply reply =
        botCall(token, {{"method", "sendMessage"}, {"chat_id", chat}, {"text", "hola humano"}});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // Newest first with a limit of one picks out the bot's answer from the two messages. It is
    // read with the owner's token, so it also shows that other members see it under the bot's own
    // id.
    const Reply seen =
        send("GET",
             "/rest/v1/messages?select=body,sender_id&chat_id=eq." + chat + "&order=created_at.desc&limit=1",
             keyHeaders(owner.accessToken));
    EXPECT_EQ(seen.array().at(0).toObject().value("sender_id").toString(), botId);

    // Someone who does not own the bot gets 404, just as the bot did for a chat it is not in.
    EXPECT_EQ(
        call("bot-api", {{"method", "regenerateToken"}, {"bot_id", botId}}, stranger.accessToken).status,
        404);
    // The old token must die as soon as the new one exists, so both are tried: the first gives
    // 401, the second 200.
    const Reply renewed =
        call("bot-api", {{"method", "regenerateToken"}, {"bot_id", botId}}, owner.accessToken);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(botCall(token, {{"method", "getMe"}}).status, 401);
    const QString newToken = renewed.object().value("token").toString();
    EXPECT_EQ(botCall(newToken, {{"method", "getMe"}}).status, 200);
    // The refused attempt must leave the bot in place, or the owner's own deletion right after it
    // could not succeed.
    EXPECT_EQ(call("bot-api", {{"method", "deleteBot"}, {"bot_id", botId}}, stranger.accessToken).status,
              404);
    EXPECT_EQ(call("bot-api", {{"method", "deleteBot"}, {"bot_id", botId}}, owner.accessToken).status, 200);
    // This token was valid until the deletion, so the 401 shows that it ended with the bot.
    EXPECT_EQ(botCall(newToken, {{"method", "getMe"}}).status, 401);
}

}  // namespace
