/*
 * Serves a bot's owner and the bot program itself through two entry points that share the same
 * token table. handleOwner writes accounts and tokens for a signed-in user, and only the SHA-256
 * of a token is stored, so the plain token leaves once, in the reply that created it. handleBot
 * goes the other way: it hashes the header, finds the bot id by that hash, builds a Caller for the
 * bot and runs the requested method under that identity. Methods are picked by the "method" field
 * of the JSON body, and failures come back as {ok: false, error}.
 */
#include "backend/gateway/bot_api_function.h"

#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/jwt.h"
#include "backend/gateway/request_transaction.h"

namespace {

GatewayReply fail(int status, const QString& text) {
    return GatewayReply::json(status, QJsonObject{{"ok", false}, {"error", text}});
}

// Returns 64 hex digits. The hash is unsalted on purpose of lookup: handleBot can find a row by
// comparing for equality, which needs the same token to give the same text.
QByteArray tokenHash(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

QByteArray newToken() {
    QByteArray raw(32, '\0');
    // RAND_bytes returns 1 on success only. Going on after another result would issue a token made
    // of the zero bytes the buffer starts with, so the request is given up; DbPool::runHere turns
    // the exception into a 500.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()) != 1)
        throw std::runtime_error("no randomness");
    return "vlk_" + Jwt::base64Url(raw);
}

// Builds the identity by hand instead of from a signed JWT, since the bot has proved itself with
// its own token. The claims look like a signed-in user's, with "sub" set to the bot id, and
// `token` stays empty.
Caller botCaller(const QString& botId) {
    Caller c;
    c.role = "authenticated";
    c.userId = botId;
    c.claims =
        QJsonObject{{"sub", botId}, {"role", "authenticated"}, {"aud", "authenticated"}, {"is_bot", true}};
    // The same claims as text; both forms must agree, so a new claim goes into the object above,
    // before this line.
    c.claimsJson = QJsonDocument(c.claims).toJson(QJsonDocument::Compact);
    return c;
}

// The bot owned by `owner`, or an error reply.
bool ownsBot(RequestTransaction& tx, const QString& owner, const QString& botId) {
    // Text that is not a UUID ends here as "not owned" and never reaches the query, where a failed
    // conversion would surface as a database error instead of a 404.
    if (QUuid::fromString(botId).isNull()) return false;
    SqlParams p;
    p.add(botId);
    p.add(owner);
    return tx.exec("SELECT 1 FROM public.bots WHERE id = $1 AND owner_id = $2", p).rows() == 1;
}

}  // namespace

GatewayReply BotApiFunction::handleOwner(const GatewayRequest& r, PgConnection& conn, const Caller& owner) {
    // Invalid JSON gives an empty object, so `method` is empty and the request falls through to
    // the last reply, a 400.
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    const QString method = body.value("method").toString();
    const Caller service = Caller::service(settings_);

    if (method == QLatin1String("createBot")) {
        const QString name = body.value("name").toString().trimmed();
        // Lowercased before the check, so "MyBot" is accepted and stored as "mybot".
        const QString username = body.value("username").toString().trimmed().toLower();
        const QString description = body.value("description").toString().trimmed();
        if (name.isEmpty() || name.size() > 64)
            return fail(400, QStringLiteral("El bot necesita un nombre de hasta 64 caracteres"));
        static const QRegularExpression valid(QStringLiteral("^[a-z0-9_]{3,32}$"));
        if (!valid.match(username).hasMatch() || !username.endsWith(QLatin1String("bot")))
            return fail(400,
                        QStringLiteral(
                            "El usuario del bot debe tener de 3 a 32 letras, números o _ y acabar en bot"));
        // Made before the transaction opens, so a failure to get random bytes leaves nothing to
        // undo.
        const QByteArray token = newToken();

        // User, token and bot rows stand or fall together: the early return below skips commit(),
        // and DbPool::runHere rolls back a transaction that is still open when the job returns.
        RequestTransaction tx(conn);
        SqlParams u;
        u.add(QJsonDocument(QJsonObject{{"display_name", name}, {"username", username}})
                  .toJson(QJsonDocument::Compact));
        const QString botId =
            tx.exec(
                  "INSERT INTO auth.users (raw_user_meta_data, raw_app_meta_data) VALUES ($1::jsonb,"
                  " '{\"provider\":\"bot\",\"providers\":[\"bot\"],\"is_bot\":true}') RETURNING id",
                  u)
                .text(0, 0);
        SqlParams t;
        t.add(botId);
        t.add(tokenHash(token));
        // Written before becomeCaller, like the user row above, so both inserts run before the
        // transaction takes on the service role.
        tx.exec("INSERT INTO internal.bot_tokens (bot_id, token_hash) VALUES ($1, $2)", t);
        tx.becomeCaller(service, &r);
        SqlParams check;
        check.add(botId);
        check.add(username);
        // The profile keeps the name only when nobody had it.
        if (tx.exec("SELECT 1 FROM public.profiles WHERE id = $1 AND username = $2", check).rows() != 1)
            return fail(409, QStringLiteral("Ese usuario ya está en uso"));
        // public.bots reuses the user's id as its own key, which is why one id serves as account,
        // profile and bot throughout this code.
        SqlParams b;
        b.add(botId);
        b.add(owner.userId);
        b.add(description);
        tx.exec("INSERT INTO public.bots (id, owner_id, description) VALUES ($1, $2, $3)", b);
        tx.commit();
        return GatewayReply::json(
            200, QJsonObject{{"ok", true}, {"token", QString::fromUtf8(token)}, {"bot_id", botId}});
    }
    if (method == QLatin1String("regenerateToken") || method == QLatin1String("deleteBot")) {
        // Both methods need the same proof of ownership first. A bot of another owner and a bot
        // that does not exist get the same 404.
        const QString botId = body.value("bot_id").toString();
        RequestTransaction tx(conn);
        tx.becomeCaller(service, &r);
        if (!ownsBot(tx, owner.userId, botId)) return fail(404, QStringLiteral("Ese bot no existe"));
        // The ownership check runs as the service role. Its transaction is closed here because the
        // next one opens on the same connection, and that one makes no becomeCaller call.
        tx.rollback();
        RequestTransaction own(conn);
        SqlParams p;
        p.add(botId);
        if (method == QLatin1String("deleteBot")) {
            // Deletes the account rather than the row in public.bots, as the account is the root
            // that createBot started from.
            own.exec("DELETE FROM auth.users WHERE id = $1", p);
            own.commit();
            return GatewayReply::json(200, QJsonObject{{"ok", true}});
        }
        const QByteArray token = newToken();
        // Appended after the bot id, so the hash is $2 here, while the delete above uses the same
        // list with $1 alone.
        p.add(tokenHash(token));
        // Overwrites the stored hash, so the previous token stops matching in handleBot as soon as
        // this commits. A bot without a token row gets one.
        own.exec(
            "INSERT INTO internal.bot_tokens (bot_id, token_hash) VALUES ($1, $2)"
            " ON CONFLICT (bot_id) DO UPDATE SET token_hash = EXCLUDED.token_hash, created_at = now()",
            p);
        own.commit();
        return GatewayReply::json(200, QJsonObject{{"ok", true}, {"token", QString::fromUtf8(token)}});
    }
    return fail(400, QStringLiteral("Método desconocido"));
}

GatewayReply BotApiFunction::handleBot(const GatewayRequest& r, PgConnection& conn) {
    const QByteArray token = r.header("x-bot-token").trimmed();
    QString botId;
    {
        // A transaction of its own for the lookup, made before there is an identity to act as. It
        // ends inside this block, so the method below can open another as the bot.
        RequestTransaction tx(conn);
        SqlParams p;
        p.add(tokenHash(token));
        const PgResult t = tx.exec("SELECT bot_id FROM internal.bot_tokens WHERE token_hash = $1", p);
        tx.commit();
        // A wrong prefix and an unknown hash give the same answer. An unknown token yields zero
        // rows.
        if (!token.startsWith("vlk_") || t.rows() != 1)
            return fail(401, QStringLiteral("Token de bot no válido"));
        botId = t.text(0, 0);
    }
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    const QString method = body.value("method").toString();
    const Caller bot = botCaller(botId);
    SqlParams me;
    me.add(botId);

    if (method == QLatin1String("getMe")) {
        // The last argument is true for the methods that only read and false for sendMessage,
        // which inserts.
        RequestTransaction tx(conn, bot, &r, true);
        const PgResult p = tx.exec(
            "SELECT json_build_object('id', id, 'username', username, 'display_name', display_name, "
            "'is_bot', true)::text"
            " FROM public.profiles WHERE id = $1",
            me);
        tx.commit();
        // The database already built the JSON text, so it is spliced into the reply without being
        // parsed. A bot with no visible profile gets "result": null.
        return GatewayReply::json(
            200, "{\"ok\":true,\"result\":" + (p.rows() ? p.value(0, 0) : QByteArray("null")) + "}");
    }
    if (method == QLatin1String("getUpdates")) {
        // The offset is the position after the last message handed out: "<time>|<id>".
        const QStringList cursor = body.value("offset").toString().split('|');
        // A missing or malformed offset does not split into two parts, so reading starts at
        // -infinity, with the oldest visible message. A good time with a bad id falls back to the
        // zero UUID, which repeats messages of that exact instant rather than skipping them.
        SqlParams p;
        p.add(botId);
        p.add(cursor.size() == 2 ? cursor[0] : QStringLiteral("-infinity"));
        p.add(cursor.size() == 2 && !QUuid::fromString(cursor[1]).isNull()
                  ? cursor[1]
                  : QStringLiteral("00000000-0000-0000-0000-000000000000"));
        RequestTransaction tx(conn, bot, &r, true);
        // Time and id are compared as a pair, so messages with equal times are neither lost nor
        // repeated between pages. The inner query takes the oldest 100 after the cursor; the outer
        // one returns them as JSON plus the position of the newest. With 250 waiting messages,
        // successive calls return 100, 100, 50 and then an empty list. The time is written with
        // microseconds because a rounded cursor would no longer match the stored order.
        const PgResult rows = tx.exec(
            "SELECT coalesce(json_agg(json_build_object('id', m.id, 'chat_id', m.chat_id, 'sender_id', "
            "m.sender_id,"
            "  'kind', m.kind, 'text', m.body, 'reply_to', m.reply_to, 'created_at', m.created_at)"
            "  ORDER BY m.created_at, m.id), '[]')::text,"
            " (array_agg(to_char(m.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') || "
            "'|' || m.id"
            "  ORDER BY m.created_at DESC, m.id DESC))[1]"
            " FROM (SELECT m.* FROM public.messages m JOIN public.chats c ON c.id = m.chat_id"
            "  WHERE NOT c.e2ee AND c.kind <> 'secret' AND m.cipher IS NULL AND NOT m.deleted AND "
            "m.sender_id <> $1"
            "  AND (m.created_at, m.id) > ($2::timestamptz, $3::uuid)"
            "  ORDER BY m.created_at, m.id LIMIT 100) m",
            p);
        tx.commit();
        // An empty page has no last message, so the caller gets its own offset back and can keep
        // polling from the same place.
        const QString next = rows.isNull(0, 1) ? body.value("offset").toString() : rows.text(0, 1);
        // Wrapping the offset in a one-element array lets QJsonDocument do the quoting and
        // escaping; mid(1) and chopped(1) then strip the brackets, so ["a|b"] becomes "a|b" with
        // its quotes.
        return GatewayReply::json(
            200, "{\"ok\":true,\"result\":" + rows.value(0, 0) + ",\"next_offset\":" +
                     QJsonDocument(QJsonArray{next}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + "}");
    }
    const QString chatId = body.value("chat_id").toString();
    if (method == QLatin1String("sendMessage") || method == QLatin1String("getChat")) {
        if (QUuid::fromString(chatId).isNull()) return fail(400, QStringLiteral("Falta chat_id"));
        RequestTransaction tx(conn, bot, &r, method == QLatin1String("getChat"));
        SqlParams c;
        c.add(chatId);
        // Runs as the bot, so a chat hidden by row-level security gives no row, just like one that
        // does not exist. The second column marks chats closed to bots, and it is tested before
        // either method goes on.
        const PgResult chat = tx.exec(
            "SELECT json_build_object('id', id, 'kind', kind, 'title', title, 'description', "
            "description)::text,"
            " e2ee OR kind = 'secret' FROM public.chats WHERE id = $1",
            c);
        if (chat.rows() == 0) return fail(404, QStringLiteral("El bot no está en ese chat"));
        if (chat.boolean(0, 1))
            return fail(403, QStringLiteral("Los bots no pueden entrar en chats secretos"));
        if (method == QLatin1String("getChat")) {
            tx.commit();
            return GatewayReply::json(200, "{\"ok\":true,\"result\":" + chat.value(0, 0) + "}");
        }
        const QString text = body.value("text").toString();
        // Trimming is for this test alone; the message is stored with its spaces. The limit below
        // counts UTF-16 units, so an emoji outside the basic plane uses two of the 4096.
        if (text.trimmed().isEmpty()) return fail(400, QStringLiteral("Falta el texto"));
        if (text.size() > 4096) return fail(400, QStringLiteral("El texto es demasiado largo"));
        // The chat id is already $1, so the text becomes $2 and the bot $3, which the VALUES list
        // below takes in a different order.
        c.add(text);
        c.add(botId);
        PgResult sent;
        try {
            sent = tx.exec(
                "INSERT INTO public.messages (chat_id, sender_id, kind, body) VALUES ($1, $3, 'text', $2)"
                " RETURNING json_build_object('id', id, 'chat_id', chat_id, 'created_at', created_at)::text",
                c);
        } catch (const PgError& e) {
            // 42501 is PostgreSQL's "insufficient privilege", also raised when a row-level policy
            // rejects the insert. Being able to see a chat therefore does not imply being able to
            // write in it. Other errors go up to FunctionsHandler::handle.
            if (e.sqlstate() == "42501")
                return fail(403, QStringLiteral("El bot no puede escribir en ese chat"));
            throw;
        }
        tx.commit();
        return GatewayReply::json(200, "{\"ok\":true,\"result\":" + sent.value(0, 0) + "}");
    }
    return fail(400, QStringLiteral("Método desconocido"));
}
