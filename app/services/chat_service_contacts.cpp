// Contacts, nicknames, identity keys, trust, blocks and presence hiding of ChatService.
#include <QJsonObject>
#include <algorithm>

#include "app/services/chat_service.h"
#include "platform/backend/backend_client.h"

namespace {

TableQuery table(const char* name) {
    return BackendClient::instance().from(QString::fromLatin1(name));
}

}  // namespace

// The access rules return only the caller's rows; the owner filter keeps a rule mistake from
// mixing another user's contacts into this cache, which is keyed by contact id alone.
QCoro::Task<> ChatService::loadContacts() {
    // Taken before the first suspension, because the signed-in user can change while the query
    // runs. The same value filters the rows and is compared again before the cache is replaced.
    const QString me = myId();
    auto q = table("contacts")
                 .select(QStringLiteral("contact_id,nickname,created_at,verified_key"))
                 .eq(QStringLiteral("owner_id"), me);
    const QJsonArray rows = co_await q.execute();
    // The new map is built aside. If the query or the conversion of a row throws, contactCache
    // still holds the previous complete set.
    InsertionMap<Contact> fresh;
    for (const QJsonValue& row : rows) {
        Contact c = Contact::fromMap(row.toObject());
        // The id is copied out first: c is moved from in the insert call, and the order in which
        // arguments are evaluated is not fixed.
        const QString id = c.contactId();
        fresh.insert(id, std::move(c));
    }
    // A sign-out while the rows were on their way leaves the new user's cache alone.
    if (!isSignedIn(me)) co_return;
    // There is no suspension between the session check and these two assignments, so the map and
    // its loaded flag change together for the user who was checked.
    contactCache = std::move(fresh);
    contactsLoaded = true;
}

// Joins the cached contacts with their profiles and sorts them by the name shown. The rows are
// fetched only on refresh or when no load has succeeded yet.
QCoro::Task<QList<std::pair<Contact, Profile>>> ChatService::contacts(bool refresh) {
    if (refresh || !contactsLoaded) co_await loadContacts();
    co_await ensureProfiles(contactCache.keys());
    QList<std::pair<Contact, Profile>> out;
    for (const QString& id : contactCache.keys()) {
        // A contact whose profile is still missing after ensureProfiles is left out of the result
        // but stays in contactCache, so trustOf and the nicknames keep working for it.
        const Profile* p = profileCache.find(id);
        if (p) out.append({*contactCache.find(id), *p});
    }
    // Names are compared in lower case, so "Ana" and "ana" count as equal; the stable sort then
    // leaves them in the order of the cache, and they do not swap places between calls.
    std::stable_sort(out.begin(), out.end(), [this](const auto& a, const auto& b) {
        return nameOf(a.first.contactId()).toLower() < nameOf(b.first.contactId()).toLower();
    });
    co_return out;
}

// The owner id is read once, so both writes address the same user's row even if the session
// changes between them.
QCoro::Task<> ChatService::addContact(QString userId, QString nickname) {
    const QString me = myId();
    const QString nick = nickname.trimmed();
    {
        auto q = table("contacts")
                     .upsert(QJsonObject{{QStringLiteral("owner_id"), me},
                                         {QStringLiteral("contact_id"), userId},
                                         {QStringLiteral("nickname"), nick}},
                             {QStringLiteral("owner_id,contact_id"), true});
        co_await q.execute();
    }
    // A nickname is written a second time by a plain update, so the row ends up with it however
    // the upsert treats a contact that already exists. With an empty nickname this step is
    // skipped, so no update puts a blank over a stored one.
    if (!nick.isEmpty()) {
        auto q = table("contacts")
                     .update({{QStringLiteral("nickname"), nick}})
                     .eq(QStringLiteral("owner_id"), me)
                     .eq(QStringLiteral("contact_id"), userId);
        co_await q.execute();
    }
    // Reloading, instead of patching the map, also brings in the columns that were not sent here,
    // such as created_at and verified_key.
    co_await loadContacts();
}

// An empty nickname is stored as an empty text. _summaryFrom ignores empty nicknames, so the chat
// then shows the backend's title again.
QCoro::Task<> ChatService::renameContact(QString userId, QString nickname) {
    {
        auto q = table("contacts")
                     .update({{QStringLiteral("nickname"), nickname.trimmed()}})
                     .eq(QStringLiteral("owner_id"), myId())
                     .eq(QStringLiteral("contact_id"), userId);
        co_await q.execute();
    }
    co_await loadContacts();
}

QCoro::Task<> ChatService::removeContact(QString userId) {
    {
        auto q = table("contacts")
                     .remove()
                     .eq(QStringLiteral("owner_id"), myId())
                     .eq(QStringLiteral("contact_id"), userId);
        co_await q.execute();
    }
    // Reached only when the delete did not throw, so the cache does not lose a contact the backend
    // still has. Dropping one entry needs no reload.
    contactCache.remove(userId);
}

// The verified key lives on the contact row, so somebody who is not yet a contact is first added
// as one with an empty nickname. Without that row the update below would match nothing and the
// verification would be lost without an error.
QCoro::Task<> ChatService::markVerified(QString userId, QString identityKey) {
    const QString me = myId();
    if (!contactCache.contains(userId)) {
        auto q = table("contacts")
                     .upsert(QJsonObject{{QStringLiteral("owner_id"), me},
                                         {QStringLiteral("contact_id"), userId},
                                         {QStringLiteral("nickname"), QString()}},
                             {QStringLiteral("owner_id,contact_id"), true});
        co_await q.execute();
    }
    {
        auto q = table("contacts")
                     .update({{QStringLiteral("verified_key"), identityKey}})
                     .eq(QStringLiteral("owner_id"), me)
                     .eq(QStringLiteral("contact_id"), userId);
        co_await q.execute();
    }
    // trustOf reads the verified key from contactCache alone, so it goes on giving the old level
    // until this reload has finished.
    co_await loadContacts();
}

// Null, not an empty text: an empty key would otherwise read as a verification of no key.
QCoro::Task<> ChatService::clearVerified(QString userId) {
    {
        auto q = table("contacts")
                     .update({{QStringLiteral("verified_key"), QJsonValue::Null}})
                     .eq(QStringLiteral("owner_id"), myId())
                     .eq(QStringLiteral("contact_id"), userId);
        co_await q.execute();
    }
    co_await loadContacts();
}

QCoro::Task<std::optional<QString>> ChatService::identityOf(QString userId, bool refresh) {
    // The cache tells "not asked yet" (no entry) from "asked, has no key" (an entry holding
    // nullopt). The second is a hit too and is returned without a call; only refresh gets past it.
    if (!refresh)
        if (const auto* cached = identityCache.find(userId)) co_return *cached;
    const QString name = QStringLiteral("identity_of");
    const QJsonObject args{{QStringLiteral("p_user"), userId}};
    const QString me = myId();
    const QJsonValue reply = co_await BackendClient::instance().rpc(name, args);
    std::optional<QString> key;
    // An empty text and a reply that is not a text both count as no key, so callers need to test
    // only for nullopt.
    if (reply.isString() && !reply.toString().isEmpty()) key = reply.toString();
    // The key still goes to the caller after a change of user, but it is not stored in the cache
    // of whoever is signed in now.
    if (isSignedIn(me)) identityCache.insert(userId, key);
    co_return key;
}

// Answers from the two caches without a call, so identityOf has to run first for a fresh answer.
// With "K1" verified, a cached "K1" gives verified; a cached "K2", a cached nullopt or no entry
// gives changed. A contact without a verified key is plain contact, and anybody else is unknown.
TrustLevel ChatService::trustOf(const QString& userId) const {
    const Contact* c = contactCache.find(userId);
    if (!c) return TrustLevel::unknown;
    const std::optional<QString>& verified = c->verifiedKey();
    if (!verified || verified->isEmpty()) return TrustLevel::contact;
    const auto* current = identityCache.find(userId);
    return current && *current == verified ? TrustLevel::verified : TrustLevel::changed;
}

QCoro::Task<> ChatService::block(QString userId) {
    {
        auto q = table("blocks").upsert(
            QJsonObject{{QStringLiteral("blocker"), myId()}, {QStringLiteral("blocked"), userId}});
        co_await q.execute();
    }
}

QCoro::Task<> ChatService::unblock(QString userId) {
    {
        auto q = table("blocks")
                     .remove()
                     .eq(QStringLiteral("blocker"), myId())
                     .eq(QStringLiteral("blocked"), userId);
        co_await q.execute();
    }
}

// Nothing is cached: each call asks the backend, so a block or unblock that has finished shows in
// the next result. The set gives callers a quick membership test.
QCoro::Task<QSet<QString>> ChatService::blockedIds() {
    auto q = table("blocks").select(QStringLiteral("blocked")).eq(QStringLiteral("blocker"), myId());
    const QJsonArray rows = co_await q.execute();
    QSet<QString> out;
    for (const QJsonValue& row : rows) out.insert(row.toObject().value(QStringLiteral("blocked")).toString());
    co_return out;
}

// Hiding is stored as the existence of a row for the pair of owner and other user, so the answer
// is whether the query found one.
QCoro::Task<bool> ChatService::isPresenceHiddenFrom(QString userId) {
    auto q = table("presence_hidden")
                 .select(QStringLiteral("hidden_from"))
                 .eq(QStringLiteral("owner_id"), myId())
                 .eq(QStringLiteral("hidden_from"), userId);
    const QJsonArray rows = co_await q.execute();
    co_return !rows.isEmpty();
}

// Writes the state isPresenceHiddenFrom reads: hiding adds the row for the pair, showing again
// deletes it. No column holds a flag that could disagree with the row's existence.
QCoro::Task<> ChatService::setPresenceHidden(QString userId, bool hidden) {
    if (hidden) {
        auto q = table("presence_hidden")
                     .upsert(QJsonObject{{QStringLiteral("owner_id"), myId()},
                                         {QStringLiteral("hidden_from"), userId}});
        co_await q.execute();
    } else {
        auto q = table("presence_hidden")
                     .remove()
                     .eq(QStringLiteral("owner_id"), myId())
                     .eq(QStringLiteral("hidden_from"), userId);
        co_await q.execute();
    }
}
