// Profiles and presence of ChatService.
#include <QJsonObject>

#include "app/models/row_reader.h"
#include "app/services/chat_service.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"

namespace {

const QString kProfileColumns =
    QStringLiteral("id,username,display_name,avatar_url,bio,show_last_seen,read_receipts,is_bot");

// Keeps the first occurrence of each id, in order, and drops empty ones: "a", "", "b", "a" gives
// "a", "b".
QStringList distinct(const QStringList& ids) {
    QStringList out;
    for (const QString& id : ids)
        if (!id.isEmpty() && !out.contains(id)) out.append(id);
    return out;
}

// Passing nullopt clears the time rather than leaving the old one in place.
Profile withLastSeen(const Profile& p, std::optional<QDateTime> lastSeen) {
    Profile::Fields f = p.fields();
    f.lastSeen = std::move(lastSeen);
    return Profile(std::move(f));
}

}  // namespace

QCoro::Task<> ChatService::ensureProfiles(QStringList ids, bool refresh) {
    // Without refresh, only ids missing from the cache are read, and presence is then loaded for
    // those alone. With refresh, every given id is read again.
    QStringList wanted;
    for (const QString& id : distinct(ids))
        if (refresh || !profileCache.contains(id)) wanted.append(id);
    if (wanted.isEmpty()) co_return;
    const QString me = BackendClient::instance().auth().userId();
    const QJsonArray rows = co_await BackendClient::instance()
                                .from(QStringLiteral("profiles"))
                                .select(kProfileColumns)
                                .in(QStringLiteral("id"), wanted)
                                .execute();
    // The account may have changed during the read; rows fetched for the previous user must not
    // fill the next one's cache.
    if (!isSignedIn(me)) co_return;
    for (const QJsonValue& row : rows) {
        const Profile fresh = Profile::fromMap(row.toObject());
        // The profile read carries no presence: keep what the last presence answer said.
        const Profile* old = profileCache.find(fresh.id());
        profileCache.insert(fresh.id(), old ? withLastSeen(fresh, old->lastSeen()) : fresh);
    }
    // Has to follow the inserts above: loadPresence skips any id that has no cached profile.
    co_await loadPresence(wanted);
}

QCoro::Task<> ChatService::loadPresence(QStringList ids) {
    if (ids.isEmpty()) co_return;
    try {
        const QString name = QStringLiteral("presence");
        const QJsonObject args{{QStringLiteral("p_ids"), QJsonArray::fromStringList(ids)}};
        const QString me = BackendClient::instance().auth().userId();
        const QJsonValue reply = co_await BackendClient::instance().rpc(name, args);
        // What one user may see of another's presence is not what the next user may see.
        if (!isSignedIn(me)) co_return;
        for (const QJsonValue& row : reply.toArray()) {
            const QJsonObject o = row.toObject();
            const QString id = o.value(QStringLiteral("id")).toString();
            const Profile* cached = profileCache.find(id);
            // Presence is stored inside the profile, so an answer for an uncached user has nowhere
            // to go.
            if (!cached) continue;
            // A last_seen that is not a string, such as null, erases the stored time; an id absent
            // from the reply keeps its own.
            const QJsonValue seen = o.value(QStringLiteral("last_seen"));
            profileCache.insert(
                id, withLastSeen(*cached, seen.isString() ? parseTimestamp(seen.toString()) : std::nullopt));
        }
    } catch (...) {
        // Presence is a hint; a failed refresh keeps the times already shown.
    }
}

// A profile still missing after the read is an error here, while profile() reports the same case
// as nullopt.
QCoro::Task<Profile> ChatService::myProfile(bool refresh) {
    const QString me = myId();
    const QStringList ids{me};
    co_await ensureProfiles(ids, refresh);
    if (const Profile* p = profileCache.find(me)) co_return *p;
    throw UserError(QStringLiteral("No se encontró tu perfil."));
}

QCoro::Task<std::optional<Profile>> ChatService::profile(QString userId) {
    // A cached profile is returned without any request, however old it is; ensureProfiles with
    // refresh is the way to renew it.
    if (!profileCache.contains(userId)) {
        const QStringList ids{userId};
        co_await ensureProfiles(ids);
    }
    co_return cachedProfile(userId);
}

std::optional<Profile> ChatService::cachedProfile(const QString& userId) const {
    if (const Profile* p = profileCache.find(userId)) return *p;
    return std::nullopt;
}

// The contact's nickname wins, then the profile's display name, then the fallback. A nickname of
// blanks counts as none. Only the caches are consulted, so the answer can change once a profile
// has been loaded.
QString ChatService::nameOf(const QString& userId, const QString& fallback) const {
    if (const Contact* c = contactCache.find(userId)) {
        const QString nick = c->nickname().trimmed();
        if (!nick.isEmpty()) return nick;
    }
    if (const Profile* p = profileCache.find(userId)) return p->displayName();
    return fallback;
}

// Updates times only for profiles already in the cache and does not fetch missing ones.
QCoro::Task<> ChatService::refreshPresence(QStringList ids) {
    co_await loadPresence(distinct(ids));
}

QCoro::Task<> ChatService::touchLastSeen() {
    // Any failure is swallowed, so callers cannot tell whether the time was recorded.
    try {
        const QString name = QStringLiteral("touch_last_seen");
        co_await BackendClient::instance().rpc(name);
    } catch (...) {
    }
}
