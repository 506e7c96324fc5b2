#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/chat_event.h"
#include "app/models/chat_folder.h"
#include "app/models/chat_kind.h"
#include "app/models/chat_summary.h"
#include "app/models/community.h"
#include "app/models/contact.h"
#include "app/models/dead_man_settings.h"
#include "app/models/live_location.h"
#include "app/models/message.h"
#include "app/models/picked_file.h"
#include "app/models/profile.h"
#include "app/models/reminder.h"
#include "app/models/scheduled_message.h"
#include "app/models/sticker.h"
#include "app/models/story.h"
#include "app/models/trust_level.h"
#include "app/services/insertion_map.h"
#include "app/services/metadata_scrubber.h"
#include "app/services/pending_writes.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/observable.h"
#include "platform/async/stream.h"

class LiveChannel;
// Reactions, polls, views and typing.
class MessageView;
class PollVote;
class Reaction;
class RealtimeChannel;
class TypingChannel;

// The one data-access service between the screens and the backend. It keeps the per-user caches
// and the cache files on disk; each group of operations lives in its own chat_service_*.cpp.
class ChatService {
public:
    static ChatService& instance();
    ChatService(const ChatService&) = delete;
    ChatService& operator=(const ChatService&) = delete;

    static inline const QString kNoSessionSentence =
        QStringLiteral("Sin conexión con el servidor. Inténtalo de nuevo en un momento.");
    // A session that ends sooner than this is renewed before the next request.
    static constexpr qint64 kSessionMarginSecs = 60;
    static constexpr std::chrono::milliseconds kChatListSaveDelay{2000};
    static constexpr std::chrono::milliseconds kMessagesSaveDelay{1500};

    // The signed-in user's id; throws a UserError when nobody is signed in.
    QString myId() const;
    QCoro::Task<> ensureSession();
    void resetCaches();
    // Releases the device, stops the background connection, clears the encryption state and the
    // caches, shreds the cache files and then signs out of the backend.
    QCoro::Task<> signOut();

    // Cache files of a user.
    static QString cacheFolder();
    static QString chatsCacheFile(const QString& userId);
    static QString messagesDiskFolder(const QString& userId);
    static QString messagesDiskFile(const QString& userId, const QString& chatId);
    // Delayed writes of the cache files, bound to the user signed in now; a newer request for the
    // same file replaces a pending one.
    void saveChatsCache(QJsonArray rows);
    void keepOnDisk(const QString& chatId, QJsonArray rows);
    // Drops every pending cache write and waits for one that is running (sign-out, device wipe).
    QCoro::Task<> cancelCacheWrites();

    // Profiles and presence.
    QCoro::Task<> ensureProfiles(QStringList ids, bool refresh = false);
    QCoro::Task<Profile> myProfile(bool refresh = false);
    QCoro::Task<std::optional<Profile>> profile(QString userId);
    std::optional<Profile> cachedProfile(const QString& userId) const;
    QString nameOf(const QString& userId, const QString& fallback = QStringLiteral("Usuario")) const;
    QCoro::Task<> refreshPresence(QStringList ids);
    QCoro::Task<> touchLastSeen();

    // Contacts, blocks, trust and presence hiding.
    QCoro::Task<> loadContacts();
    QCoro::Task<QList<std::pair<Contact, Profile>>> contacts(bool refresh = false);
    bool isContact(const QString& userId) const { return contactCache.contains(userId); }
    QCoro::Task<> addContact(QString userId, QString nickname = {});
    QCoro::Task<> renameContact(QString userId, QString nickname);
    QCoro::Task<> removeContact(QString userId);
    QCoro::Task<> markVerified(QString userId, QString identityKey);
    QCoro::Task<> clearVerified(QString userId);
    QCoro::Task<std::optional<QString>> identityOf(QString userId, bool refresh = false);
    TrustLevel trustOf(const QString& userId) const;
    QCoro::Task<> block(QString userId);
    QCoro::Task<> unblock(QString userId);
    QCoro::Task<QSet<QString>> blockedIds();
    QCoro::Task<bool> isPresenceHiddenFrom(QString userId);
    QCoro::Task<> setPresenceHidden(QString userId, bool hidden);

    // Chat list and summaries.
    // The whole list in the backend's order; also replaces chatCache and the chat-list file.
    QCoro::Task<QList<ChatSummary>> myChats();
    QCoro::Task<std::optional<ChatSummary>> chat(QString chatId);
    // The last summary built for the id, without waiting (call screen, chat information).
    std::optional<ChatSummary> knownChat(const QString& chatId) const;
    // The list from the chat-list file, for the first paint; never fails.
    QCoro::Task<QList<ChatSummary>> cachedChats();

    // Encryption routing of sends.
    static inline const QString kE2eeChatsPref = QStringLiteral("e2ee_chats");
    // An unconfirmed chat is asked about again only after this long.
    static constexpr qint64 kE2eeCheckIntervalSecs = 60;
    static inline const QString kChatNotLoadedSentence =
        QStringLiteral("No se pudo cargar el chat. Comprueba la conexión e inténtalo de nuevo.");
    static inline const QString kKeysElsewhereSentence = QStringLiteral(
        "Tus chats cifrados están activos en otro dispositivo. Pulsa «Usar aquí» en el aviso del chat.");
    static inline const QString kNotYetEncryptedTail = QStringLiteral(
        " todavía no tiene el cifrado activado (tiene que abrir Velkaro actualizado). Velkaro no envía "
        "nada sin cifrar: inténtalo cuando lo haya abierto.");
    static inline const QString kSomeoneNotYetEncryptedSentence = QStringLiteral(
        "Alguien de este chat todavía no tiene el cifrado activado (tiene que abrir Velkaro "
        "actualizado). Velkaro no envía nada sin cifrar: inténtalo cuando lo haya abierto.");

    // Synchronous: the flag, the secret kind, or a remembered id (once the ids are loaded).
    bool isEncrypted(const ChatSummary& chat) const;
    // True when the chat is, or has just become, encrypted and this device may seal for it.
    QCoro::Task<bool> ensureEncryption(ChatSummary chat);
    // Every send into a chat other than a secret one asks this first: the summary to seal for,
    // none to send in plain (only an unencrypted chat with a bot), or a refusal as the error.
    QCoro::Task<std::optional<ChatSummary>> _encryptedTarget(QString chatId);

    // Account and own profile.
    struct ProfileUpdate {
        std::optional<QString> displayName{};
        std::optional<QString> username{};  // blank removes the user name
        std::optional<QString> bio{};
        std::optional<bool> showLastSeen{};
        std::optional<bool> readReceipts{};
    };
    QCoro::Task<QList<Profile>> searchUsers(QString query);
    QCoro::Task<bool> usernameAvailable(QString username);
    QCoro::Task<> updateProfile(ProfileUpdate update);
    QCoro::Task<> deleteAccount(QString confirmation);
    // Turns an anonymous account into one that can be signed into from elsewhere.
    QCoro::Task<> attachEmail(QString email, QString password);

    // Chat administration and membership. The backend checks every right; these only shape the
    // request. None of them touches chatCache: callers reload the list or wait for the inbox.
    static inline const QString kNotAllowedSentence =
        QStringLiteral("No tienes permiso para hacer esto en este chat.");
    QCoro::Task<QString> createChat(ChatKind kind, QString title, QString description = {},
                                    QStringList memberIds = {});
    QCoro::Task<QString> openDirect(QString userId);
    QCoro::Task<QString> joinByCode(QString code);
    QCoro::Task<> deleteChat(QString chatId, bool forAll);
    QCoro::Task<> updateChat(QString chatId, QString title, QString description);
    QCoro::Task<> setChatTtl(QString chatId, std::optional<int> seconds);
    QCoro::Task<> setProtected(QString chatId, bool on);
    QCoro::Task<> setChatPublic(QString chatId, QString username);
    QCoro::Task<> setChatCommunity(QString chatId, std::optional<QString> communityId);
    QCoro::Task<> acceptRequest(QString chatId);
    QCoro::Task<> declineRequest(QString chatId, bool block = false);
    QCoro::Task<> addMembers(QString chatId, QStringList userIds);
    QCoro::Task<> removeMember(QString chatId, QString userId);
    QCoro::Task<> setRole(QString chatId, QString userId, QString role);
    QCoro::Task<> setMemberTag(QString chatId, QString userId, QString tag);
    QCoro::Task<QList<std::pair<Member, Profile>>> membersWithProfiles(QString chatId);
    Stream<QList<Member>> membersStream(const QString& chatId);
    QCoro::Task<> setPinned(QString chatId, bool pinned);
    QCoro::Task<> setArchived(QString chatId, bool archived);
    // No duration: muted without end; a duration: muted until now plus it.
    QCoro::Task<> muteFor(QString chatId, std::optional<std::chrono::seconds> duration);
    // Unmutes.
    QCoro::Task<> setMuted(QString chatId);
    QCoro::Task<> markRead(QString chatId);
    QCoro::Task<> markPostsSeen(QString chatId, QStringList ids);
    // Muted now: without end, or with an end still in the future.
    static bool isMutedAt(bool muted, const std::optional<QDateTime>& mutedUntil, const QDateTime& now);
    // Communities, public chats and folders. List procedures that answer anything but a list,
    // and joins that answer anything but a text, fail with a RowError.
    QCoro::Task<QList<Community>> myCommunities();
    QCoro::Task<QString> createCommunity(QString name);
    QCoro::Task<QList<CommunityChat>> communityChats(QString communityId);
    QCoro::Task<QString> joinCommunityChat(QString chatId);
    QCoro::Task<QList<PublicChat>> searchPublicChats(QString query);
    QCoro::Task<QString> joinPublicChat(QString chatId);
    // Highest position first, newest first among equals.
    QCoro::Task<QList<ChatFolder>> folders();
    // Without an id a new folder; foldersRevision rises only after the write succeeded.
    QCoro::Task<> saveFolder(std::optional<QString> folderId, QString name, QStringList chatIds,
                             int position);
    QCoro::Task<> deleteFolder(QString folderId);

    // Stories. The backend hides a story from everyone once it expired; the client's time filter
    // only spares a request's worth of stale rows.
    static constexpr qint64 kStoryImageMaxBytes = 20971520;
    static constexpr int kStoryUrlLifetimeSecs = 3600;
    static constexpr int kStoryUrlReuseSecs = 3300;
    static inline const QString kStoryImageTooBigSentence = QStringLiteral("La imagen supera 20 MB");
    static inline const QString kNoMetadataCleanerSentence =
        QStringLiteral("No se pudieron quitar los datos ocultos de la imagen. No se ha publicado.");
    QCoro::Task<QList<Story>> stories();
    QCoro::Task<QSet<QString>> viewedStoryIds();
    // Never fails: a view that cannot be recorded is lost.
    QCoro::Task<> markStoryViewed(QString storyId);
    QCoro::Task<QStringList> storyViewers(QString storyId);
    QCoro::Task<QString> storyUrl(QString path);
    QCoro::Task<> postTextStory(QString text, QString background);
    QCoro::Task<> postImageStory(PickedFile file, QString caption);
    QCoro::Task<> deleteStory(Story story);
    // Strips a picture's hidden metadata; the scrubber unless a test puts another in. Unset,
    // picture stories are refused rather than posted with their metadata.
    std::function<QCoro::Task<PickedFile>(PickedFile)> metadataClean = MetadataScrubber::clean;
    // Message loading, streams, the disk copy and search.
    static constexpr int kStreamLimit = 100;
    static constexpr int kDiskRows = 30;
    static constexpr int kPageSize = 100;
    static constexpr int kSincePage = 30;
    static constexpr int kHistoryPage = 1000;
    static constexpr int kHistoryMax = 20000;
    // The newest rows of the chat, newest first, live; reopened after errors.
    Stream<QList<Message>> messagesStream(const QString& chatId);
    std::optional<QList<Message>> cachedMessages(const QString& chatId) const;
    QList<Message> rememberMessages(const QString& chatId, QList<Message> list);
    // The chat's message file; never fails (none when missing or unreadable).
    QCoro::Task<std::optional<QList<Message>>> diskMessages(QString chatId);
    QCoro::Task<QList<Message>> recentMessages(QString chatId, int limit = 30);
    // The page before the oldest shown message, newest first. Rows are ordered by (created_at, id),
    // so rows that share one time are neither skipped nor repeated at a page boundary.
    QCoro::Task<QList<Message>> olderMessages(QString chatId, QDateTime before, QString beforeId = {});
    // Undeleted raw rows after the mark, oldest first, ordered by (created_at, id).
    QCoro::Task<QList<QJsonObject>> messagesSince(QString chatId, QDateTime after, QString afterId = {});
    QCoro::Task<QList<Message>> allMessages(QString chatId);
    QCoro::Task<QList<Message>> mediaOf(QString chatId, QString kind);
    QCoro::Task<QList<Message>> searchInChat(QString chatId, QString query);
    QCoro::Task<QList<Message>> searchMessages(QString query);
    // The query as a case-insensitive "contains" like pattern: "%", "_" and "\\" are matched
    // literally ("*" cannot be: the backend reads it as "%").
    static QString containsPattern(const QString& query);
    // Inbox channel of the signed-in user.
    std::unique_ptr<LiveChannel> watchInbox(std::function<void()> onChange,
                                            std::function<void(const QJsonObject&)> onMessage,
                                            std::function<void()> onReconnect);
    // ---- Attachments, signed addresses, media cache and view-once ----
    static constexpr int kSignedUrlSecs = 3600;
    static constexpr int kSignedUrlReuseSecs = 3300;
    static constexpr int kViewOnceUrlSecs = 120;
    static constexpr qint64 kMediaCacheMaxBytes = 400LL * 1024 * 1024;
    static constexpr int kMediaCacheMaxDays = 30;
    static inline const QString kDownloadFailedSentence = QStringLiteral("No se pudo descargar el archivo");
    static inline const QString kViewOnceGoneSentence = QStringLiteral("Esta foto ya no está disponible");
    QCoro::Task<QString> signedUrl(QString path);
    std::optional<QString> cachedSignedUrl(const QString& path) const;
    // Decrypted when a file key is given.
    QCoro::Task<QByteArray> attachmentBytes(Message message, std::optional<QString> fileKey = std::nullopt);
    // The sealed bytes, from the media cache or downloaded (and then cached).
    QCoro::Task<QByteArray> sealedAttachment(QString path);
    QCoro::Task<QByteArray> secretAttachmentBytes(Message message, QString fileKey);
    // A file with the plain bytes for the players; calls for the same path and key share one.
    QCoro::Task<QString> decryptedTempFile(QString path, QString fileKey, QString extension);
    // Keeps the newest 400 MiB of the last 30 days; never fails.
    QCoro::Task<> pruneMediaCache();
    QCoro::Task<QString> openViewOnce(Message message);
    QCoro::Task<QByteArray> openViewOnceBytes(Message message, QString fileKey);
    // <temp>/velkaro_media: sealed bytes, one file per storage path.
    static QString mediaCacheFolder();
    static QString mediaCacheFile(const QString& path);
    // A folder of this program alone, so emptying it touches nothing else.
    static QString decryptedTempFolder();
    static QString decryptedTempPath(const QString& path, const QString& extension);
    // Empties the decrypted temporary files (start, sign-out, wipe) and forgets their entries.
    QCoro::Task<> dropDecryptedTempFiles();
    // Removes the media cache as well (wipe).
    QCoro::Task<> dropMediaCache();

    // ---- Events, reminders and scheduled messages ----
    // In encrypted chats titles, places, descriptions, scheduled texts and reminder notes reach
    // the backend only sealed; answers to events stay plain.
    static inline const QString kSealedEventTitle = QStringLiteral("🔒 Evento cifrado");
    static inline const QString kSealedScheduledText = QStringLiteral("🔒 Mensaje cifrado");
    static inline const QString kReminderNotSealedSentence =
        QStringLiteral("No se pudo cifrar la nota del recordatorio. No se ha guardado: inténtalo de nuevo.");
    static constexpr int kReminderNoteMax = 480;
    QCoro::Task<> createEvent(QString chatId, QString title, QDateTime start, std::optional<QDateTime> end,
                              QString place, QString description, bool isCall, bool video);
    QCoro::Task<> cancelEvent(QString eventId);
    // Without a status my answer is withdrawn.
    QCoro::Task<> rsvp(ChatEvent event, std::optional<QString> status);
    Stream<QList<ChatEvent>> eventsStream(const QString& chatId);
    Stream<QList<Rsvp>> rsvpsStream(const QString& chatId);
    QCoro::Task<> addReminder(QDateTime time, QString chatId, std::optional<QString> messageId, QString note);
    // Latest first.
    QCoro::Task<QList<Reminder>> reminders(QString chatId);
    QCoro::Task<> deleteReminder(QString reminderId);
    QCoro::Task<> scheduleText(QString chatId, QString text, QDateTime sendAt,
                               std::optional<QString> replyTo = std::nullopt);
    // Latest first.
    QCoro::Task<QList<ScheduledMessage>> scheduled(QString chatId);
    QCoro::Task<> cancelScheduled(QString scheduledId);
    // The rows of one emission opened one after the other.
    QCoro::Task<QList<ChatEvent>> _openEvents(QString chatId, QList<QJsonObject> rows);
    // The saved-notes chat: from the loaded list, else from the backend.
    QCoro::Task<std::optional<ChatSummary>> _savedNotesChat();
    // ---- Sending, editing, deleting, hiding and pinning ----
    static constexpr qint64 kPlainFileMaxBytes = 52428800;
    // A sealed file grows by its nonce and tag; room is kept for both under the same 50 MB.
    static constexpr qint64 kSealedFileMaxBytes = 52428736;
    static inline const QString kTooBigTail = QStringLiteral(" supera el límite de 50 MB");
    static inline const QString kChatNotFoundSentence = QStringLiteral("No se encontró el chat");
    static inline const QString kMessageNotFoundSentence = QStringLiteral("No se encontró el mensaje");
    static inline const QString kSealedEditUnavailableSentence = QStringLiteral(
        "Este mensaje no se puede editar en este dispositivo: su contenido cifrado no está aquí.");
    static inline const QString kSealedNeedsContentSentence =
        QStringLiteral("Este mensaje está cifrado: no se puede cambiar sin cifrar.");
    static inline const QString kNoForwardViewOnceSentence =
        QStringLiteral("Los mensajes de ver una vez no se pueden reenviar.");
    static inline const QString kNoForwardProtectedSentence =
        QStringLiteral("Este chat está protegido: sus mensajes no se pueden reenviar.");
    static inline const QString kHiddenMessagesPrefPrefix = QStringLiteral("hidden_msgs_");
    // Bytes of a file's upload sent so far, of its total.
    using UploadProgress = std::function<void(qint64 sent, qint64 total)>;
    // The content of one sealed send.
    struct SealedSend {
        std::optional<QString> body{};
        std::optional<QByteArray> fileBytes{};
        QString fileName{};
        QString fileMime{};
        std::optional<QString> forwardedFrom{};
        QJsonObject meta{};
        std::optional<QString> replyTo{};
        bool viewOnce = false;
        UploadProgress progress{};
    };
    // Every send completes once its row is stored and answers the new message's id.
    QCoro::Task<QString> sendText(QString chatId, QString text,
                                  std::optional<QString> replyTo = std::nullopt);
    QCoro::Task<QString> sendAttachment(QString chatId, PickedFile file, std::optional<QString> caption,
                                        std::optional<QString> replyTo, bool viewOnce,
                                        UploadProgress progress = {});
    QCoro::Task<QString> sendSecretText(ChatSummary chat, QString text,
                                        std::optional<QString> replyTo = std::nullopt);
    QCoro::Task<QString> sendSecretAttachment(ChatSummary chat, PickedFile file,
                                              std::optional<QString> caption, std::optional<QString> replyTo,
                                              UploadProgress progress = {});
    // The message as shown (a sealed one with its payload applied) and, for a sealed file, its key.
    QCoro::Task<QString> forward(Message message, QString targetChatId,
                                 std::optional<QString> fileKey = std::nullopt, UploadProgress progress = {});
    QCoro::Task<QString> sendVoice(QString chatId, QByteArray bytes, qint64 durationMs, QString extension,
                                   std::optional<QString> replyTo = std::nullopt,
                                   UploadProgress progress = {});
    QCoro::Task<QString> sendVideoNote(QString chatId, QByteArray bytes, qint64 durationMs, QString extension,
                                       std::optional<QString> replyTo = std::nullopt,
                                       UploadProgress progress = {});
    QCoro::Task<QString> sendSticker(QString chatId, Sticker sticker,
                                     std::optional<QString> replyTo = std::nullopt);
    QCoro::Task<QString> sendContact(QString chatId, Profile person);
    QCoro::Task<QString> sendBuzz(QString chatId);
    static QByteArray bytesOf(const PickedFile& file) { return file.bytes; }
    QCoro::Task<QString> _sendEncrypted(ChatSummary chat, QString kind, SealedSend content);
    // Stores a row under an id made here: a retry after a lost answer meets its own row instead of
    // storing a second one.
    QCoro::Task<> _insertMessage(QJsonObject row);
    // Without a sealed message only a plain row of a plain chat is edited.
    QCoro::Task<> editMessage(QString messageId, QString text, std::optional<Message> sealed = std::nullopt);
    QCoro::Task<> deleteMessage(Message message);
    QCoro::Task<> hideMessageForMe(QString messageId);
    bool isHiddenForMe(const QString& messageId) const { return hiddenIds && hiddenIds->contains(messageId); }
    QCoro::Task<> loadHiddenMessages();
    QCoro::Task<> setMessagePinned(QString messageId, bool pinned);
    // Dead-man's switch. Letters are rewritten only when they changed or one is due (a recipient
    // without a current letter); new ones are stored before the old ones go, so the switch never
    // holds fewer letters than it names.
    struct DeadManSaveResult {
        QStringList failedNames;  // display names, "alguien" when the profile is not held
        QStringList failedIds;    // left out of the saved recipients, so the next save retries them
    };
    QCoro::Task<DeadManSettings> deadMan();
    QCoro::Task<DeadManSaveResult> saveDeadMan(DeadManSettings settings, bool lettersChanged);
    // ---- Reactions, polls, views and typing; live locations; story replies ----
    // The conversation sends at most one typing notice per this interval.
    static constexpr std::chrono::seconds kTypingInterval{2};
    static inline const QString kLiveKeyMissingSentence = QStringLiteral(
        "No se pudo cifrar tu ubicación en tiempo real en este dispositivo. Se ha dejado de compartir.");
    // The current emoji again withdraws the reaction; another one replaces it.
    QCoro::Task<> toggleReaction(Message message, QString emoji, std::optional<QString> current);
    // Withdrawn reactions (empty emoji) are left out.
    Stream<QList<Reaction>> reactionsStream(const QString& chatId);
    QCoro::Task<> sendPoll(QString chatId, QString question, QStringList options, bool multiple,
                           bool anonymous);
    QCoro::Task<> vote(Message poll, QList<int> options);
    Stream<QList<PollVote>> pollVotesStream(const QString& chatId);
    Stream<QList<MessageView>> viewsStream(const QString& chatId);
    // Subscribes without waiting; onTyping gets every other member's id as notices come in.
    std::shared_ptr<TypingChannel> typingChannel(const QString& chatId,
                                                 std::function<void(const QString& userId)> onTyping);
    // Not awaited; true when a notice went out, false inside the interval after the last one.
    bool sendTyping(TypingChannel& channel);
    QCoro::Task<> closeChannel(std::shared_ptr<RealtimeChannel> channel);
    // The typing user of a broadcast (under "payload" or at its top level), none for my own
    // echo and for anything malformed.
    static std::optional<QString> typingUserOf(const QJsonObject& broadcast, const QString& me);
    // A live share ends at now plus `live`; none sends one fixed place.
    QCoro::Task<QString> sendLocation(QString chatId, std::optional<std::chrono::seconds> live, double lat,
                                      double lng, double accuracy);
    // In a chat that is sealed, or for a row already sealed, an update without the live key stops
    // the share and fails with kLiveKeyMissingSentence: the place never goes out in clear.
    QCoro::Task<> updateLiveLocation(QString messageId, double lat, double lng, double accuracy);
    QCoro::Task<> stopLiveLocation(QString messageId);
    // Sealed rows open with their message's live key; rows that do not open are left out.
    Stream<QList<LiveLocation>> liveLocationsStream(const QString& chatId);
    std::optional<QString> _liveKey(const QString& messageId) const;
    // "Respuesta a la historia (…): " and the trimmed reply, sent in the one-to-one chat with the
    // author; a blank reply sends nothing (none), otherwise the chat's id.
    QCoro::Task<std::optional<QString>> replyToStory(Story story, QString reply);
    static QString storyReplyText(const Story& story, const QString& reply);
    // A message of the kind with body and meta: sealed as one payload where the chat is sealed.
    QCoro::Task<QString> _sendShared(QString chatId, QString kind, QString body, QJsonObject meta);
    // The same once routed: a target seals, none inserts in plain.
    QCoro::Task<QString> _insertShared(std::optional<ChatSummary> target, QString chatId, QString kind,
                                       QString body, QJsonObject meta);
    // Account: the own profile picture, cleaned of its metadata, stored under a name of its own.
    static constexpr qint64 kAvatarMaxBytes = 5242880;
    static inline const QString kAvatarTooBigSentence = QStringLiteral("La imagen supera 5 MB");
    QCoro::Task<> uploadAvatar(PickedFile file);

    // Tests move it together with the backend client's clock.
    Clock* clock = &Clock::system();

    // State. Every map is keyed by text and keeps insertion order; the service owns the entries.
    InsertionMap<Profile> profileCache;
    InsertionMap<Contact> contactCache;
    bool contactsLoaded = false;
    InsertionMap<std::optional<QString>> identityCache;
    InsertionMap<ChatSummary> chatCache;
    std::optional<QSet<QString>> e2eeChatIds;
    InsertionMap<QDateTime> e2eeCheckTimes;
    PendingWrites chatListSaveTimer;
    InsertionMap<QList<Message>> messageCache;
    PendingWrites diskSaveTimers;
    InsertionMap<ChatSummary> knownChats;
    std::optional<Completer<>> sessionRefresh;
    InsertionMap<std::shared_ptr<Completer<QString>>> tempFiles;
    QSet<QString> seenPosts;
    std::optional<QSet<QString>> hiddenIds;
    InsertionMap<std::pair<QString, QDateTime>> signedUrls;
    Observable<int> foldersRevision{0};

private:
    ChatService();

    // Answers that arrive after their user left must not fill the next user's caches.
    static bool isSignedIn(const QString& userId);
    void forgetPeople();
    QCoro::Task<> loadPresence(QStringList ids);
    static QCoro::Task<> dropCacheFiles(QString userId);

    ChatSummary _summaryFrom(const QJsonObject& row);
    QCoro::Task<std::optional<ChatSummary>> _chatById(QString chatId);
    QCoro::Task<std::optional<ChatSummary>> _fetchChat(QString chatId);

    const QSet<QString>& _known();
    void _rememberE2ee(const QStringList& chatIds);
    // After the backend confirmed the chat: remembered, no more checks, and a fresh list.
    QCoro::Task<> confirmedEncrypted(QString chatId);
    QCoro::Task<bool> _hasBot(QString chatId);
    QCoro::Task<QString> _whyNotEncrypted(ChatSummary chat);
    static QCoro::Task<bool> ownsKeys();

    // Message loading.
    QString _messagesDiskFile(const QString& chatId) const;
    QCoro::Task<std::optional<QString>> _exactCreatedAt(QString chatId, QString messageId);
};
