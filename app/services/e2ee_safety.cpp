// Safety numbers, key changes and the search in held plain texts of E2eeService.
#include <QByteArray>

#include "app/models/chat_summary.h"
#include "app/services/decrypted_message_cache.h"
#include "app/services/e2ee_core.h"
#include "app/services/e2ee_service.h"
#include "app/services/file_signal_store.h"
#include "platform/async/errors.h"
#include "platform/signal/signal_protocol.h"

using signal_protocol::SignalProtocol;

namespace {

// The two strings are parallel tables: the letter at one position of kAccented folds to the letter
// at the same position of kPlain, so both must keep the same length and order. For example 'é'
// stands at index 5, where kPlain has 'e'. Only lower-case letters are listed, so a character must
// be lowered before the lookup.
const QString kAccented = QStringLiteral("áàäâãéèëêíìïîóòöôõúùüûñç");
const QString kPlain = QStringLiteral("aaaaaeeeeiiiiooooouuuunc");

QByteArray keyBytes(const QString& text) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Decoding stops at the first bad Base64 character instead of skipping it, so a mistyped key
    // ends in this error rather than in a fingerprint of other bytes.
    if (!decoded || !SignalProtocol::isPublicKey(*decoded))
        throw UserError(QStringLiteral("La clave de identidad no es válida."));
    return *decoded;
}

}  // namespace

QString E2eeService::groupSafetyNumber(const QString& digits) {
    QStringList blocks;
    // mid() cuts the last block short when fewer than five digits remain: 12 digits give blocks of
    // 5, 5 and 2, and an empty text gives an empty result.
    for (qsizetype i = 0; i < digits.size(); i += 5) blocks.append(digits.mid(i, 5));
    return blocks.join(QLatin1Char(' '));
}

QString E2eeService::safetyNumberOf(const QString& localId, const QString& localKey, const QString& remoteId,
                                    const QString& remoteKey) {
    return groupSafetyNumber(
        SignalProtocol::fingerprint(localId, keyBytes(localKey), remoteId, keyBytes(remoteKey)));
}

QCoro::Task<QString> E2eeService::safetyNumber(ChatSummary chat) {
    const QString me = core().myId();
    const auto& keys = chat.secretKeys();
    // Takes the first entry that is not ours, in the container's order; further members do not
    // enter the number.
    QString other;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        if (it.key() != me) {
            other = it.key();
            break;
        }
    }
    // Our own key comes from the chat too, not from the store, so the number describes the keys
    // this chat is pinned to.
    if (other.isEmpty() || !keys.contains(me))
        throw UserError(QStringLiteral("Este chat no tiene claves fijadas."));
    co_return safetyNumberOf(me, keys.value(me), other, keys.value(other));
}

QCoro::Task<QString> E2eeService::safetyNumberWith(QString userId, QString identityKey) {
    const QString mine = co_await myIdentityKey();
    co_return safetyNumberOf(core().myId(), mine, userId, identityKey);
}

QCoro::Task<QString> E2eeService::myIdentityKey() {
    // The store is read after this wait, since the identity may have to be made first.
    co_await ensureIdentity();
    const auto store = core().store();
    if (!store) throw UserError(QStringLiteral("Las claves de cifrado no están disponibles."));
    co_return store->identityKeyText();
}

std::optional<QDateTime> E2eeService::keyChangedAt(const QString& userId) const {
    // Tests core_ instead of calling core(), so a mere query does not build the core.
    if (!core_ || !core_->store()) return std::nullopt;
    return core_->store()->changedAt(signal_protocol::Address{userId, 1});
}

QString E2eeService::fold(const QString& text) {
    QString out = text.toLower();
    for (QChar& c : out) {
        // Most text is ASCII: skip the table for it (the search in all chats folds every held text).
        if (c.unicode() < 0x80) continue;
        // foldChar uses the same tables; a query folded here would miss its matches if the two
        // went apart.
        const qsizetype at = kAccented.indexOf(c);
        if (at >= 0) c = kPlain.at(at);
    }
    return out;
}

namespace {

QChar foldChar(QChar c) {
    if (c.unicode() < 0x80)
        return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ? QChar(c.unicode() + 32) : c;
    c = c.toLower();
    const qsizetype at = kAccented.indexOf(c);
    return at >= 0 ? kPlain.at(at) : c;
}

}  // namespace

bool E2eeService::foldedContains(QStringView text, QStringView foldedQuery) {
    // Folds as it compares: the search in all chats runs this over every held text, and a folded
    // copy of each would cost an allocation apiece.
    const qsizetype m = foldedQuery.size();
    if (m == 0) return true;
    // The sizes are signed, so a query longer than the text skips the loop. With text "Años" and
    // query "no", i = 0 fails on 'a' and i = 1 matches 'n' and 'o', so j reaches 2.
    for (qsizetype i = 0; i + m <= text.size(); ++i) {
        qsizetype j = 0;
        while (j < m && foldChar(text[i + j]) == foldedQuery[j]) ++j;
        if (j == m) return true;
    }
    return false;
}

QStringList E2eeService::searchPlain(const QString& foldedQuery) const {
    // foldedContains finds an empty query in any text, so without this test a blank search would
    // list messages up to the limit.
    if (!core_ || foldedQuery.isEmpty()) return {};
    return core_->cache().idsWhereText([&](const QString& t) { return foldedContains(t, foldedQuery); },
                                       kSearchPlainMax);
}
