/*
 * Checks who is calling an edge function and hands the request to the right one. handle works in a
 * fixed order: a bot's own token first, then API key, JWT, function name, HTTP method and, except
 * for translate, a signed-in user. The functions that touch the database open their own
 * transactions on the connection passed in. Database errors become a generic 500 here, except lost
 * connections, which go on to DbPool.
 */
#include "backend/gateway/functions_handler.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/jwt.h"
#include "backend/gateway/request_transaction.h"
#include "backend/gateway/storage_handler.h"
#include "backend/gateway/translate_engine.h"

namespace {

GatewayReply fnError(int status, const QString& text) {
    return GatewayReply::json(status, QJsonObject{{"error", text}});
}

QJsonObject bodyOf(const GatewayRequest& r) {
    // A body that is not a JSON object reads as an empty one, so the functions see missing fields
    // and answer with their own 400.
    return QJsonDocument::fromJson(r.body).object();
}

}  // namespace

QByteArray FunctionsHandler::roomTokenKey(const GatewaySettings& settings) {
    // Room tokens get a key derived from jwtSecret under the label "rooms"; signing and checking
    // must both take it from here.
    return Jwt::derivedKey(settings.jwtSecret, "rooms");
}

GatewayReply FunctionsHandler::handle(const GatewayRequest& r, PgConnection& conn) {
    // Relies on the route having matched the prefix. "/functions/v1/translate/" gives
    // "translate/", and the next line removes the one slash.
    QByteArray name = r.rawPath.mid(int(qstrlen("/functions/v1/")));
    if (name.endsWith('/')) name.chop(1);
    try {
        // Comes before the API key checks, since a bot program sends no key or session. An absent
        // or empty header falls through, and bot-api is then the owner's side.
        if (name == "bot-api" && !r.header("x-bot-token").isEmpty()) return bots_.handleBot(r, conn);

        // Caller::resolve tests the key as well; doing it here first gives a missing key and a
        // wrong key their own messages instead of "Invalid JWT".
        const QByteArray apikey = r.header("apikey");
        if (apikey.isEmpty())
            return GatewayReply::json(
                401, QJsonObject{{"message", "No API key found in request"},
                                 {"hint", "No `apikey` request header or url param was found."}});
        if (apikey != settings_.anonKey && apikey != settings_.serviceKey)
            return GatewayReply::json(401, QJsonObject{{"message", "Invalid API key"}});
        const QByteArray auth = r.header("authorization");
        // Needed because resolve falls back to the API key when there is no bearer token, which
        // would let the request pass without this header.
        if (auth.isEmpty())
            return GatewayReply::json(
                401, QJsonObject{{"code", 401}, {"message", "Missing authorization header"}});
        const Caller::Check check = Caller::resolve(r, settings_);
        if (!check.ok())
            return GatewayReply::json(401, QJsonObject{{"code", 401}, {"message", "Invalid JWT"}});

        if (name != "bot-api" && name != "delete-account" && name != "livekit-token" && name != "translate")
            return GatewayReply::json(
                404, QJsonObject{{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
        if (r.method != "POST") return fnError(405, QStringLiteral("Método no permitido"));
        // Placed before the user check: a caller holding only an API key has no `sub`, can
        // translate, and is turned away from the functions below.
        if (name == "translate") return translate(r);
        // The other functions act for a signed-in user.
        if (QUuid::fromString(check.caller.userId).isNull())
            return fnError(401, QStringLiteral("Hace falta iniciar sesión"));
        if (name == "bot-api") return bots_.handleOwner(r, conn, check.caller);
        if (name == "delete-account") return deleteAccount(r, conn, check.caller);
        return roomToken(r, conn, check.caller);
    } catch (const PgError& e) {
        // Passed on so that DbPool::runHere can discard the connection and answer 503.
        if (e.isConnectionFailure()) throw;
        qWarning().noquote() << "function" << name << "failed:" << e.sqlstate() << e.message();
        GatewayReply reply = fnError(500, QStringLiteral("Error interno del servidor"));
        reply.setHeader("sb-error-code", "EDGE_FUNCTION_ERROR");
        return reply;
    }
}

GatewayReply FunctionsHandler::deleteAccount(const GatewayRequest& r, PgConnection& conn,
                                             const Caller& caller) {
    const QString confirm = bodyOf(r).value("confirm").toString().trimmed();
    RequestTransaction tx(conn);
    SqlParams u;
    u.add(caller.userId);
    // FOR UPDATE locks the account until the transaction ends. A second deletion of the same
    // account waits here, then finds no row and gets the 404.
    if (tx.exec("SELECT 1 FROM auth.users WHERE id = $1 FOR UPDATE", u).rows() == 0)
        return fnError(404, QStringLiteral("La cuenta ya no existe"));
    // Switched only after the lock on auth.users is taken; the statements that follow run as the
    // service role.
    tx.becomeCaller(Caller::service(settings_), &r);
    const PgResult p = tx.exec("SELECT coalesce(username, '') FROM public.profiles WHERE id = $1", u);
    // A missing profile and a profile without a user name both end up empty, and so ask for the
    // same word.
    const QString username = p.rows() ? p.text(0, 0) : QString();
    // The word the settings screen asks for: the user name, or "borrar" without one.
    const QString expected = username.isEmpty() ? QStringLiteral("borrar") : username;
    // Typed by hand: "Borrar" or "ANA" count as well.
    if (confirm.compare(expected, Qt::CaseInsensitive) != 0)
        return fnError(400, QStringLiteral("La confirmación no coincide"));

    // Deleted while the account still exists, with the ids returned, because they are needed after
    // the commit to find the stored bytes.
    const PgResult files = tx.exec("DELETE FROM storage.objects WHERE owner = $1 RETURNING id", u);
    // The account's bots go with it, and everything that points at the profile follows by cascade.
    tx.exec("DELETE FROM auth.users WHERE id IN (SELECT id FROM public.bots WHERE owner_id = $1)", u);
    // After the bots: their query looks them up by owner, and those rows could be gone once the
    // owner is deleted.
    tx.exec("DELETE FROM auth.users WHERE id = $1", u);
    tx.commit();
    QStringList ids;
    for (int i = 0; i < files.rows(); ++i) ids.append(files.text(i, 0));
    // Only after the commit. Removed bytes cannot be rolled back, so a transaction that fails must
    // leave them in place.
    storage_.dropFiles(conn, ids);
    return GatewayReply::json(200, QJsonObject{{"ok", true}});
}

GatewayReply FunctionsHandler::roomToken(const GatewayRequest& r, PgConnection& conn, const Caller& caller) {
    const QJsonObject body = bodyOf(r);
    const QString chatId = body.value("chat_id").toString();
    const QString linkId = body.value("call_link").toString();
    if (QUuid::fromString(chatId).isNull() && QUuid::fromString(linkId).isNull())
        return fnError(400, QStringLiteral("Falta el chat o el enlace de la llamada"));
    // Opened as the caller, so auth.uid() in the queries below is the person asking and row-level
    // security applies.
    RequestTransaction tx(conn, caller, &r, true);
    QString room;
    SqlParams p;
    // When both ids are valid the chat wins and the link is ignored.
    if (!QUuid::fromString(chatId).isNull()) {
        p.add(chatId);
        // The status test leaves out people who were invited but have not accepted.
        const bool member = tx.exec(
                                  "SELECT 1 FROM public.chat_members WHERE chat_id = $1 AND user_id = "
                                  "auth.uid() AND status = 'accepted'",
                                  p)
                                .rows() == 1;
        if (!member) return fnError(403, QStringLiteral("No perteneces a este chat"));
        // The prefix keeps rooms of chats and of links apart, even if the two had the same id.
        room = "chat:" + chatId;
    } else {
        p.add(linkId);
        // The link's owner, anyone on a link without approval, and those whose request was approved.
        const bool allowed =
            tx.exec(
                  "SELECT 1 FROM public.call_links l WHERE l.id = $1 AND (l.owner_id = auth.uid() OR NOT "
                  "l.approval"
                  " OR EXISTS (SELECT 1 FROM public.call_link_requests q WHERE q.link_id = l.id"
                  " AND q.user_id = auth.uid() AND q.status = 'approved'))",
                  p)
                .rows() == 1;
        if (!allowed) return fnError(403, QStringLiteral("Todavía no te han dejado entrar en la llamada"));
        room = "link:" + linkId;
    }
    tx.commit();
    // The token lasts 6 * 3600 = 21600 seconds: issued at 1000, it expires at 22600. Membership is
    // checked now and not stored in it.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray token = Jwt::sign(
        QJsonObject{
            {"sub", caller.userId}, {"room", room}, {"iat", double(now)}, {"exp", double(now + 6 * 3600)}},
        roomTokenKey(settings_));
    QString url = settings_.baseUrl();
    url.replace(QLatin1String("http://"), QLatin1String("ws://"));
    return GatewayReply::json(200,
                              QJsonObject{{"url", url + "/rooms/v1"}, {"token", QString::fromUtf8(token)}});
}

GatewayReply FunctionsHandler::translate(const GatewayRequest& r) {
    const QJsonObject body = bodyOf(r);
    // Text made of spaces counts as missing, and the engine gets it trimmed. No database
    // connection is involved.
    if (body.value("text").toString().trimmed().isEmpty() || body.value("target").toString().isEmpty())
        return fnError(400, QStringLiteral("Faltan el texto o el idioma"));
    return TranslateEngine::translate(body.value("text").toString().trimmed(),
                                      body.value("target").toString());
}
