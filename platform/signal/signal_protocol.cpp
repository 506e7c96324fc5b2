/*
 * Wraps the Signal C library in Qt types: pairwise sessions, group sender keys, key generation and
 * fingerprints. One process-wide context supplies the crypto through libsodium and OpenSSL.
 * SignalProtocol::Impl registers callbacks that forward the library's storage requests to the
 * caller's ProtocolStore, and the public methods convert arguments, run library calls and copy the
 * results out. Calls that may reach the store go through Impl::run(), which prefers the sentence a
 * callback left behind; the others use check(). A session must exist before encrypt(), made by
 * processBundle() or by decrypting a pre-key message.
 */
#include "platform/signal/signal_protocol.h"

#include <openssl/evp.h>
#include <sodium.h>

extern "C" {
#include <signal/curve.h>
#include <signal/fingerprint.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/ratchet.h>
#include <signal/sender_key_record.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>
}

#include <mutex>

namespace signal_protocol {
namespace {

// Owns one reference of a library object.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    ~Ref() { reset(); }
    // Move-only: leaving the source null keeps the one reference from being released twice.
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    T* get() const { return p_; }
    // For a library out-parameter that receives an owned reference. The old object goes first, so
    // a Ref can be filled again without leaking it.
    T** out() {
        reset();
        return &p_;
    }
    void reset() {
        // Reference-counted library types begin with a signal_type_base, which makes this cast
        // valid; the object is freed when its count reaches zero.
        if (p_) signal_type_unref(reinterpret_cast<signal_type_base*>(p_));
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// A library buffer; secret ones are zeroed before they are freed.
template <bool kSecret>
class BufferT {
public:
    BufferT() = default;
    ~BufferT() { reset(); }
    // Neither copied nor moved: a signal_buffer has no reference count, so two holders would free
    // it twice.
    BufferT(const BufferT&) = delete;
    BufferT& operator=(const BufferT&) = delete;
    signal_buffer* get() const { return b_; }
    signal_buffer** out() {
        reset();
        return &b_;
    }
    void reset() {
        if (!b_) return;
        if constexpr (kSecret) {
            signal_buffer_bzero_free(b_);
        } else {
            signal_buffer_free(b_);
        }
        // Null after freeing, so a reset() from out() and a later one from the destructor free the
        // buffer once.
        b_ = nullptr;
    }
    // Copies, so the result outlives the buffer; with no buffer held it is an empty array.
    QByteArray bytes() const {
        return b_ ? QByteArray(reinterpret_cast<const char*>(signal_buffer_const_data(b_)),
                               qsizetype(signal_buffer_len(b_)))
                  : QByteArray();
    }
    crypto::SecretBytes secret() const {
        return b_ ? crypto::SecretBytes(signal_buffer_const_data(b_), signal_buffer_len(b_))
                  : crypto::SecretBytes();
    }

private:
    signal_buffer* b_ = nullptr;
};
using Buffer = BufferT<false>;
using SecretBuffer = BufferT<true>;

const std::uint8_t* u8(const QByteArray& b) {
    return reinterpret_cast<const std::uint8_t*>(b.constData());
}
QByteArray bytesOf(const std::uint8_t* data, std::size_t len) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(len));
}

// ---- crypto provider: libsodium for random, HMAC-SHA256 and SHA-512; OpenSSL for AES ----

int randomBytes(std::uint8_t* data, std::size_t len, void*) {
    // randombytes_buf reports no failure, so 0 is the only answer.
    randombytes_buf(data, len);
    return 0;
}

// The state lives in sodium_malloc memory and travels through the library as an opaque context:
// init, updates, final, then cleanup. The context is set only on success, and because of the
// allocator it must be released with sodium_free. The key may have any length.
int hmacInit(void** context, const std::uint8_t* key, std::size_t keyLen, void*) {
    auto* state =
        static_cast<crypto_auth_hmacsha256_state*>(sodium_malloc(sizeof(crypto_auth_hmacsha256_state)));
    if (!state) return SG_ERR_NOMEM;
    crypto_auth_hmacsha256_init(state, key, keyLen);
    *context = state;
    return 0;
}
int hmacUpdate(void* context, const std::uint8_t* data, std::size_t len, void*) {
    return crypto_auth_hmacsha256_update(static_cast<crypto_auth_hmacsha256_state*>(context), data, len) == 0
               ? 0
               : SG_ERR_UNKNOWN;
}
int hmacFinal(void* context, signal_buffer** output, void*) {
    // The digest buffer passes to the library, which frees it; a failed allocation leaves the
    // output untouched.
    signal_buffer* out = signal_buffer_alloc(crypto_auth_hmacsha256_BYTES);
    if (!out) return SG_ERR_NOMEM;
    crypto_auth_hmacsha256_final(static_cast<crypto_auth_hmacsha256_state*>(context),
                                 signal_buffer_data(out));
    *output = out;
    return 0;
}
void hmacCleanup(void* context, void*) {
    sodium_free(context);
}  // sodium_free zeroes first

// Same life cycle as the HMAC state above, except that final leaves this one ready for another
// digest.
int sha512Init(void** context, void*) {
    auto* state = static_cast<crypto_hash_sha512_state*>(sodium_malloc(sizeof(crypto_hash_sha512_state)));
    if (!state) return SG_ERR_NOMEM;
    crypto_hash_sha512_init(state);
    *context = state;
    return 0;
}
int sha512Update(void* context, const std::uint8_t* data, std::size_t len, void*) {
    return crypto_hash_sha512_update(static_cast<crypto_hash_sha512_state*>(context), data, len) == 0
               ? 0
               : SG_ERR_UNKNOWN;
}
int sha512Final(void* context, signal_buffer** output, void*) {
    auto* state = static_cast<crypto_hash_sha512_state*>(context);
    signal_buffer* out = signal_buffer_alloc(crypto_hash_sha512_BYTES);
    if (!out) return SG_ERR_NOMEM;
    crypto_hash_sha512_final(state, signal_buffer_data(out));
    // The library may reuse the context for a second digest.
    crypto_hash_sha512_init(state);
    *output = out;
    return 0;
}
void sha512Cleanup(void* context, void*) {
    sodium_free(context);
}

// Picks the OpenSSL cipher from the mode and the key size in bytes: 32 with CBC gives AES-256-CBC.
// An unknown mode or size gives null, which aes() reports as SG_ERR_INVAL.
const EVP_CIPHER* aesCipher(int cipher, std::size_t keyLen) {
    const bool cbc = cipher == SG_CIPHER_AES_CBC_PKCS5;
    if (!cbc && cipher != SG_CIPHER_AES_CTR_NOPADDING) return nullptr;
    switch (keyLen) {
        case 16:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
        case 24:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
        case 32:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
        default:
            return nullptr;
    }
}

// Serves both directions: works in a buffer with spare room, then hands the library one of the
// exact size. Encrypting 20 bytes with CBC allocates 20 + 16 + 16 = 52; Update writes 16, Final
// adds a padded block of 16, and the result holds 32. CTR has a block size of 1 and no padding, so
// 20 bytes stay 20.
int aes(bool encrypt, signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
        const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* in, std::size_t inLen) {
    const EVP_CIPHER* evp = aesCipher(cipher, keyLen);
    // OpenSSL takes lengths as int. The margin of 32 covers the block and the 16 extra bytes added
    // to the buffer below, so len + tail fits as well.
    if (!evp || ivLen != 16 || inLen > std::size_t(INT32_MAX) - 32) return SG_ERR_INVAL;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), evp, nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return SG_ERR_UNKNOWN;
    signal_buffer* out = signal_buffer_alloc(inLen + EVP_CIPHER_block_size(evp) + 16);
    if (!out) return SG_ERR_NOMEM;
    int len = 0;
    int tail = 0;
    // When decrypting CBC, Final checks the padding, so a wrong key or a damaged body usually ends
    // here. The partly written output is zeroed before it is freed.
    if (EVP_CipherUpdate(ctx.get(), signal_buffer_data(out), &len, in, int(inLen)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), signal_buffer_data(out) + len, &tail) != 1) {
        signal_buffer_bzero_free(out);
        return SG_ERR_UNKNOWN;
    }
    // Shrink to the real length: a fresh buffer, since the library reads its recorded size.
    signal_buffer* exact = signal_buffer_create(signal_buffer_data(out), std::size_t(len + tail));
    // The work buffer may hold plain text, so it is zeroed even when the exact copy could not be
    // made.
    signal_buffer_bzero_free(out);
    if (!exact) return SG_ERR_NOMEM;
    *output = exact;
    return 0;
}
int aesEncrypt(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
               const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* plain, std::size_t plainLen,
               void*) {
    return aes(true, output, cipher, key, keyLen, iv, ivLen, plain, plainLen);
}
int aesDecrypt(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
               const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* body, std::size_t bodyLen,
               void*) {
    return aes(false, output, cipher, key, keyLen, iv, ivLen, body, bodyLen);
}

// One library context for the process; the lock makes it safe should two threads ever use it.
class GlobalContext {
public:
    // The order matters: libsodium must be initialised before its functions run, and the provider
    // must be in place before the context is used for keys. The library copies the provider table,
    // so a local will do. Passing this as user data is what lets the lock functions find the
    // mutex.
    GlobalContext() {
        if (sodium_init() < 0) throw SignalError(SG_ERR_UNKNOWN, QStringLiteral("libsodium no arranca"));
        check(signal_context_create(&context_, this), "signal_context_create");
        signal_crypto_provider provider{};
        provider.random_func = randomBytes;
        provider.hmac_sha256_init_func = hmacInit;
        provider.hmac_sha256_update_func = hmacUpdate;
        provider.hmac_sha256_final_func = hmacFinal;
        provider.hmac_sha256_cleanup_func = hmacCleanup;
        provider.sha512_digest_init_func = sha512Init;
        provider.sha512_digest_update_func = sha512Update;
        provider.sha512_digest_final_func = sha512Final;
        provider.sha512_digest_cleanup_func = sha512Cleanup;
        provider.encrypt_func = aesEncrypt;
        provider.decrypt_func = aesDecrypt;
        check(signal_context_set_crypto_provider(context_, &provider), "signal_context_set_crypto_provider");
        // Captureless lambdas, as the library wants plain function pointers; self is the pointer
        // given to signal_context_create.
        check(signal_context_set_locking_functions(
                  context_, [](void* self) { static_cast<GlobalContext*>(self)->mutex_.lock(); },
                  [](void* self) { static_cast<GlobalContext*>(self)->mutex_.unlock(); }),
              "signal_context_set_locking_functions");
    }
    // Runs before mutex_ is destroyed, so the lock functions stay usable while the context is
    // taken down.
    ~GlobalContext() { signal_context_destroy(context_); }
    signal_context* get() const { return context_; }

private:
    signal_context* context_ = nullptr;
    // Recursive because the library may lock again on a thread that already holds the lock; a
    // plain mutex would deadlock there.
    std::recursive_mutex mutex_;
};

// Built on first use, which C++ makes thread-safe for a local static. If construction throws, the
// next call tries again.
signal_context* ctx() {
    static GlobalContext context;
    return context.get();
}

// The UTF-8 text behind a library address must outlive the call.
struct CAddress {
    explicit CAddress(const Address& a) : name(a.name.toUtf8()) {
        address.name = name.constData();
        // Bytes, not characters: "ñu" has 2 characters but a length of 3. The pointer leads into
        // name's buffer, so name must not change while address is in use.
        address.name_len = std::size_t(name.size());
        address.device_id = a.deviceId;
    }
    QByteArray name;
    signal_protocol_address address{};
};

struct CSenderKeyName {
    explicit CSenderKeyName(const SenderKeyName& n) : group(n.groupId.toUtf8()), sender(n.sender) {
        name.group_id = group.constData();
        name.group_id_len = std::size_t(group.size());
        // A struct copy whose text pointer still leads into sender.name, which stays alive as a
        // member beside it.
        name.sender = sender.address;
    }
    QByteArray group;
    CAddress sender;
    signal_protocol_sender_key_name name{};
};

// The way back from the library: a deep copy by length, so the result may be kept after the
// callback returns.
Address addressOf(const signal_protocol_address* a) {
    return {QString::fromUtf8(a->name, qsizetype(a->name_len)), a->device_id};
}

// Returns an owned key or throws. The length test, 1 type byte plus 32 key bytes, comes first so
// that a wrong size gets a readable sentence; the library then checks the type byte.
Ref<ec_public_key> decodePoint(const QByteArray& key) {
    Ref<ec_public_key> out;
    if (key.size() != 33) throw SignalError(SG_ERR_INVALID_KEY, QStringLiteral("Clave pública no válida"));
    check(curve_decode_point(out.out(), u8(key), std::size_t(key.size()), ctx()), "curve_decode_point");
    return out;
}

// Inverse of decodePoint(): the type byte, then the key. The key passed in is only borrowed.
QByteArray serializePublic(const ec_public_key* key) {
    Buffer b;
    check(ec_public_key_serialize(b.out(), key), "ec_public_key_serialize");
    return b.bytes();
}

// The pair holds the private key as well. Its accessors return borrowed pointers, so the Ref must
// outlive them.
Ref<ratchet_identity_key_pair> decodeIdentity(const crypto::SecretBytes& pair) {
    Ref<ratchet_identity_key_pair> out;
    check(ratchet_identity_key_pair_deserialize(out.out(), pair.data(), pair.size(), ctx()),
          "ratchet_identity_key_pair_deserialize");
    return out;
}

// The library frees this copy. Null means out of memory, which the load callbacks answer with
// SG_ERR_NOMEM.
signal_buffer* copyOut(const QByteArray& b) {
    return signal_buffer_create(u8(b), std::size_t(b.size()));
}

}  // namespace

// What the callbacks need, reached through a raw pointer to this object, so it must not move;
// SignalProtocol keeps it behind a unique_ptr. The store is held by reference and must outlive the
// SignalProtocol.
struct SignalProtocol::Impl {
    ProtocolStore& store;
    signal_protocol_store_context* storeContext = nullptr;
    // Our sentence for a failure a callback caused, picked up by run().
    QString callbackFailure;

    explicit Impl(ProtocolStore& s) : store(s) {}

    static Impl& of(void* userData) { return *static_cast<Impl*>(userData); }

    // Checks a library call; a failure inside our store keeps its own sentence.
    int run(int result, const char* what) {
        // A callback may have left a sentence although the library went on to succeed. Clearing it
        // keeps that text from being attached to a later failure.
        if (result >= 0) {
            callbackFailure.clear();
            return result;
        }
        // Taken and cleared in one step. If pre-key 7 is missing, load_pre_key leaves
        // missingPreKeyText(7) here and returns SG_ERR_INVALID_KEY_ID; the library call then
        // fails, and the exception joins its code with that sentence. With no sentence, check()
        // names the failed call instead.
        const QString mine = std::exchange(callbackFailure, QString());
        if (!mine.isEmpty()) throw SignalError(result, mine);
        return check(result, what);
    }

    // Wraps the callback bodies that reach the store. A C++ exception must not unwind through the
    // library's C frames, so it is caught here, its text is kept for run() and a negative code
    // goes back. The library can then clean up and fail normally, and run() throws again as
    // SignalError.
    template <typename F>
    static int guarded(void* userData, F&& f) {
        try {
            return f(of(userData));
        } catch (const std::exception& e) {
            of(userData).callbackFailure = QString::fromUtf8(e.what());
            return SG_ERR_UNKNOWN;
        }
    }

    void install();
};

// Registers one callback table per kind of record; the library copies each table, so locals
// suffice. The return codes differ: session and sender-key loads answer 1 for found and 0 for
// none, while pre-key loads answer 0 for success and an error for a missing id. Mixing them up
// would make the library take a stored record for an absent one or the reverse.
void SignalProtocol::Impl::install() {
    check(signal_protocol_store_context_create(&storeContext, ctx()), "signal_protocol_store_context_create");

    signal_protocol_session_store sessions{};
    sessions.load_session_func = [](signal_buffer** record, signal_buffer** userRecord,
                                    const signal_protocol_address* address, void* user) {
        return guarded(user, [&](Impl& self) {
            if (userRecord) *userRecord = nullptr;
            // None is a normal answer here: 0 makes the library start a new record, while a
            // negative value would end the call.
            const auto stored = self.store.loadSession(addressOf(address));
            if (!stored) return 0;
            *record = copyOut(*stored);
            return *record ? 1 : SG_ERR_NOMEM;
        });
    };
    sessions.get_sub_device_sessions_func = [](signal_int_list** list, const char*, std::size_t, void*) {
        *list = signal_int_list_alloc();  // one device per account: never any sub-devices
        return *list ? 0 : SG_ERR_NOMEM;
    };
    sessions.store_session_func = [](const signal_protocol_address* address, std::uint8_t* record,
                                     std::size_t len, std::uint8_t*, std::size_t, void* user) {
        return guarded(user, [&](Impl& self) {
            self.store.storeSession(addressOf(address), bytesOf(record, len));
            return 0;
        });
    };
    sessions.contains_session_func = [](const signal_protocol_address* address, void* user) {
        return guarded(user,
                       [&](Impl& self) { return self.store.containsSession(addressOf(address)) ? 1 : 0; });
    };
    sessions.delete_session_func = [](const signal_protocol_address* address, void* user) {
        return guarded(user, [&](Impl& self) {
            // deleteSession() returns nothing, so whether a session was there is asked first; the
            // library wants 1 for deleted and 0 for not found.
            const Address a = addressOf(address);
            const bool had = self.store.containsSession(a);
            self.store.deleteSession(a);
            return had ? 1 : 0;
        });
    };
    sessions.delete_all_sessions_func = [](const char* name, std::size_t len, void* user) {
        return guarded(user, [&](Impl& self) {
            // With one device per account, all the sessions of a name come down to the one at
            // device 1.
            const Address a{QString::fromUtf8(name, qsizetype(len)), 1};
            const bool had = self.store.containsSession(a);
            self.store.deleteSession(a);
            return had ? 1 : 0;
        });
    };
    sessions.user_data = this;
    check(signal_protocol_store_context_set_session_store(storeContext, &sessions), "set_session_store");

    signal_protocol_pre_key_store preKeys{};
    preKeys.load_pre_key = [](signal_buffer** record, std::uint32_t id, void* user) {
        return guarded(user, [&](Impl& self) {
            const auto stored = self.store.loadPreKey(id);
            if (!stored) {
                // A missing key is no exception, so guarded() would record nothing; the sentence
                // is set by hand for run() to pick up.
                self.callbackFailure = self.store.missingPreKeyText(id);
                return SG_ERR_INVALID_KEY_ID;
            }
            *record = copyOut(*stored);
            return *record ? 0 : SG_ERR_NOMEM;
        });
    };
    preKeys.store_pre_key = [](std::uint32_t id, std::uint8_t* record, std::size_t len, void* user) {
        return guarded(user, [&](Impl& self) {
            self.store.storePreKey(id, bytesOf(record, len));
            return 0;
        });
    };
    preKeys.contains_pre_key = [](std::uint32_t id, void* user) {
        return guarded(user, [&](Impl& self) { return self.store.containsPreKey(id) ? 1 : 0; });
    };
    // The library calls this once a pre-key message has been opened, as a one-time pre-key serves
    // a single session.
    preKeys.remove_pre_key = [](std::uint32_t id, void* user) {
        return guarded(user, [&](Impl& self) {
            self.store.removePreKey(id);
            return 0;
        });
    };
    preKeys.user_data = this;
    check(signal_protocol_store_context_set_pre_key_store(storeContext, &preKeys), "set_pre_key_store");

    signal_protocol_signed_pre_key_store signedKeys{};
    signedKeys.load_signed_pre_key = [](signal_buffer** record, std::uint32_t id, void* user) {
        return guarded(user, [&](Impl& self) {
            const auto stored = self.store.loadSignedPreKey(id);
            // Handled as for one-time pre-keys, with the store's own text for signed ones.
            if (!stored) {
                self.callbackFailure = self.store.missingSignedPreKeyText(id);
                return SG_ERR_INVALID_KEY_ID;
            }
            *record = copyOut(*stored);
            return *record ? 0 : SG_ERR_NOMEM;
        });
    };
    signedKeys.store_signed_pre_key = [](std::uint32_t id, std::uint8_t* record, std::size_t len,
                                         void* user) {
        return guarded(user, [&](Impl& self) {
            self.store.storeSignedPreKey(id, bytesOf(record, len));
            return 0;
        });
    };
    signedKeys.contains_signed_pre_key = [](std::uint32_t id, void* user) {
        return guarded(user, [&](Impl& self) { return self.store.containsSignedPreKey(id) ? 1 : 0; });
    };
    signedKeys.remove_signed_pre_key = [](std::uint32_t id, void* user) {
        return guarded(user, [&](Impl& self) {
            self.store.removeSignedPreKey(id);
            return 0;
        });
    };
    signedKeys.user_data = this;
    check(signal_protocol_store_context_set_signed_pre_key_store(storeContext, &signedKeys),
          "set_signed_pre_key_store");

    signal_protocol_identity_key_store identities{};
    identities.get_identity_key_pair = [](signal_buffer** publicData, signal_buffer** privateData,
                                          void* user) {
        return guarded(user, [&](Impl& self) {
            // Decoded again on each request, so no library object holds the private key between
            // calls.
            auto pair = decodeIdentity(self.store.identityKeyPair());
            // Serialised into owning locals first: if a check throws, nothing has been handed over
            // yet and the private half is zeroed. The library receives copies, which it frees.
            Buffer pub;
            SecretBuffer priv;
            check(ec_public_key_serialize(pub.out(), ratchet_identity_key_pair_get_public(pair.get())),
                  "serialize");
            check(ec_private_key_serialize(priv.out(), ratchet_identity_key_pair_get_private(pair.get())),
                  "serialize");
            *publicData = signal_buffer_copy(pub.get());
            *privateData = signal_buffer_copy(priv.get());
            return (*publicData && *privateData) ? 0 : SG_ERR_NOMEM;
        });
    };
    identities.get_local_registration_id = [](void* user, std::uint32_t* id) {
        return guarded(user, [&](Impl& self) {
            *id = self.store.localRegistrationId();
            return 0;
        });
    };
    identities.save_identity = [](const signal_protocol_address* address, std::uint8_t* key, std::size_t len,
                                  void* user) {
        return guarded(user, [&](Impl& self) {
            // A null key is skipped and still counts as success. Whether the key changed, which
            // saveIdentity() returns, has no place in this callback's result.
            if (key) self.store.saveIdentity(addressOf(address), bytesOf(key, len));
            return 0;
        });
    };
    identities.is_trusted_identity = [](const signal_protocol_address* address, std::uint8_t* key,
                                        std::size_t len, void* user) {
        return guarded(user, [&](Impl& self) {
            // && binds tighter than ?:, so this reads (key && trusted) ? 1 : 0, and a null key is
            // not trusted.
            return key && self.store.isTrustedIdentity(addressOf(address), bytesOf(key, len)) ? 1 : 0;
        });
    };
    identities.user_data = this;
    check(signal_protocol_store_context_set_identity_key_store(storeContext, &identities),
          "set_identity_key_store");

    signal_protocol_sender_key_store senderKeys{};
    senderKeys.store_sender_key = [](const signal_protocol_sender_key_name* name, std::uint8_t* record,
                                     std::size_t len, std::uint8_t*, std::size_t, void* user) {
        return guarded(user, [&](Impl& self) {
            self.store.storeSenderKey(
                {QString::fromUtf8(name->group_id, qsizetype(name->group_id_len)), addressOf(&name->sender)},
                bytesOf(record, len));
            return 0;
        });
    };
    senderKeys.load_sender_key = [](signal_buffer** record, signal_buffer** userRecord,
                                    const signal_protocol_sender_key_name* name, void* user) {
        return guarded(user, [&](Impl& self) {
            if (userRecord) *userRecord = nullptr;
            const auto stored = self.store.loadSenderKey(
                {QString::fromUtf8(name->group_id, qsizetype(name->group_id_len)), addressOf(&name->sender)});
            // An empty record counts as none, as it does in senderKeyRecordHas().
            if (!stored || stored->isEmpty()) return 0;
            *record = copyOut(*stored);
            return *record ? 1 : SG_ERR_NOMEM;
        });
    };
    senderKeys.user_data = this;
    check(signal_protocol_store_context_set_sender_key_store(storeContext, &senderKeys),
          "set_sender_key_store");
}

SignalProtocol::SignalProtocol(ProtocolStore& store) : impl_(std::make_unique<Impl>(store)) {
    // Called first, so a library that cannot start throws before any callback is registered.
    ctx();
    impl_->install();
}

SignalProtocol::~SignalProtocol() {
    // Impl is destroyed only after this body, so the callbacks' user_data is still valid while the
    // context goes.
    if (impl_->storeContext) signal_protocol_store_context_destroy(impl_->storeContext);
}

// The serialised pair goes into SecretBytes because it contains the private key; the public key is
// returned beside it in its 33-byte form.
Identity SignalProtocol::generateIdentity() {
    Ref<ratchet_identity_key_pair> pair;
    check(signal_protocol_key_helper_generate_identity_key_pair(pair.out(), ctx()),
          "generate_identity_key_pair");
    SecretBuffer serialized;
    check(ratchet_identity_key_pair_serialize(serialized.out(), pair.get()),
          "ratchet_identity_key_pair_serialize");
    return {serialized.secret(), serializePublic(ratchet_identity_key_pair_get_public(pair.get()))};
}

std::uint32_t SignalProtocol::generateRegistrationId() {
    std::uint32_t id = 0;
    // The 0 selects the library's short range, 1 to 16380.
    check(signal_protocol_key_helper_generate_registration_id(&id, 0, ctx()), "generate_registration_id");
    return id;
}

QByteArray SignalProtocol::publicKeyOf(const crypto::SecretBytes& identityKeyPair) {
    // The temporary pair lives to the end of the full expression, so the borrowed public key is
    // still valid while it is serialised.
    return serializePublic(ratchet_identity_key_pair_get_public(decodeIdentity(identityKeyPair).get()));
}

// Returns the whole record, private key included, for the store; signedPreKeyPublic() extracts the
// part to publish. The signature is made with the private half of identityKeyPair, and the
// timestamp is kept in the record.
QByteArray SignalProtocol::generateSignedPreKey(const crypto::SecretBytes& identityKeyPair, std::uint32_t id,
                                                std::uint64_t timestampMs) {
    auto pair = decodeIdentity(identityKeyPair);
    Ref<session_signed_pre_key> key;
    check(signal_protocol_key_helper_generate_signed_pre_key(key.out(), pair.get(), id, timestampMs, ctx()),
          "generate_signed_pre_key");
    SecretBuffer b;
    check(session_signed_pre_key_serialize(b.out(), key.get()), "session_signed_pre_key_serialize");
    return b.bytes();
}

// Reads a record made by generateSignedPreKey() and leaves its private key out of the result. A
// record that does not parse throws.
SignedPreKeyPublic SignalProtocol::signedPreKeyPublic(const QByteArray& record) {
    Ref<session_signed_pre_key> key;
    check(session_signed_pre_key_deserialize(key.out(), u8(record), std::size_t(record.size()), ctx()),
          "session_signed_pre_key_deserialize");
    return {session_signed_pre_key_get_id(key.get()),
            serializePublic(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(key.get()))),
            bytesOf(session_signed_pre_key_get_signature(key.get()),
                    session_signed_pre_key_get_signature_len(key.get()))};
}

// Makes keys with consecutive ids: start 10 and count 3 give 10, 11 and 12. Each entry holds the
// full record for the store and, apart from it, the public key to publish.
QList<PreKey> SignalProtocol::generatePreKeys(std::uint32_t start, unsigned count) {
    signal_protocol_key_helper_pre_key_list_node* head = nullptr;
    check(signal_protocol_key_helper_generate_pre_keys(&head, start, count, ctx()), "generate_pre_keys");
    // Owns the whole list, so a throw while serialising still frees it. The nodes and keys in the
    // loop are borrowed from it.
    std::unique_ptr<signal_protocol_key_helper_pre_key_list_node,
                    decltype(&signal_protocol_key_helper_key_list_free)>
        list(head, signal_protocol_key_helper_key_list_free);
    QList<PreKey> out;
    out.reserve(count);
    for (auto* node = head; node; node = signal_protocol_key_helper_key_list_next(node)) {
        session_pre_key* key = signal_protocol_key_helper_key_list_element(node);
        SecretBuffer b;
        check(session_pre_key_serialize(b.out(), key), "session_pre_key_serialize");
        out.append({session_pre_key_get_id(key), b.bytes(),
                    serializePublic(ec_key_pair_get_public(session_pre_key_get_key_pair(key)))});
    }
    return out;
}

// Gives false where decodePoint() would throw: for a wrong size, or for a type byte the library
// does not accept.
bool SignalProtocol::isPublicKey(const QByteArray& key) {
    if (key.size() != 33) return false;
    Ref<ec_public_key> out;
    return curve_decode_point(out.out(), u8(key), std::size_t(key.size()), ctx()) == 0;
}

// Makes the text that two people compare. The library puts the two halves in an order that does
// not depend on who is local, so both sides get the same text when each passes its own data first.
QString SignalProtocol::fingerprint(const QString& localId, const QByteArray& localKey,
                                    const QString& remoteId, const QByteArray& remoteKey) {
    fingerprint_generator* generator = nullptr;
    // 5200 is the iteration count and 1 the version of the scannable form. Both sides need the
    // same iteration count, or their texts differ.
    check(fingerprint_generator_create(&generator, 5200, 1, ctx()), "fingerprint_generator_create");
    std::unique_ptr<fingerprint_generator, decltype(&fingerprint_generator_free)> owner(
        generator, fingerprint_generator_free);
    auto local = decodePoint(localKey);
    auto remote = decodePoint(remoteKey);
    // The leading :: picks the library's struct, since inside this method the plain name means the
    // method itself.
    Ref<::fingerprint> result;
    check(fingerprint_generator_create_for(generator, localId.toUtf8().constData(), local.get(),
                                           remoteId.toUtf8().constData(), remote.get(), result.out()),
          "fingerprint_generator_create_for");
    return QString::fromLatin1(displayable_fingerprint_text(fingerprint_get_displayable(result.get())));
}

// Starts a session as the initiating side from the other party's published keys. They are decoded
// first, so a malformed key throws before the store is touched.
void SignalProtocol::processBundle(const Address& address, const PreKeyBundle& bundle) {
    auto identity = decodePoint(bundle.identityKey);
    auto signedKey = decodePoint(bundle.signedPreKey);
    Ref<ec_public_key> preKey;
    // The one-time pre-key is optional. Without it preKey stays null, and it is the null pointer,
    // not the id 0 passed below, that tells the library to do without one.
    if (bundle.preKeyId) preKey = decodePoint(bundle.preKey);
    Ref<session_pre_key_bundle> b;
    check(session_pre_key_bundle_create(b.out(), bundle.registrationId, bundle.deviceId,
                                        bundle.preKeyId.value_or(0), preKey.get(), bundle.signedPreKeyId,
                                        signedKey.get(), u8(bundle.signedPreKeySignature),
                                        std::size_t(bundle.signedPreKeySignature.size()), identity.get()),
          "session_pre_key_bundle_create");
    // The builder keeps a pointer to this address, so it is declared before the owner and
    // destroyed after it.
    CAddress a(address);
    session_builder* builder = nullptr;
    impl_->run(session_builder_create(&builder, impl_->storeContext, &a.address, ctx()),
               "session_builder_create");
    std::unique_ptr<session_builder, decltype(&session_builder_free)> owner(builder, session_builder_free);
    // Here the library checks trust in the identity and the signature on the signed pre-key, then
    // stores the session and the identity through the callbacks.
    impl_->run(session_builder_process_pre_key_bundle(builder, b.get()),
               "session_builder_process_pre_key_bundle");
}

namespace {
// Ciphers and group builders are not reference counted and have free functions of their own, so
// Ref does not fit them. A cipher also keeps a pointer to its address or sender-key name, which
// must be declared before the owner.
struct CipherOwner {
    session_cipher* cipher = nullptr;
    ~CipherOwner() {
        if (cipher) session_cipher_free(cipher);
    }
};
struct GroupCipherOwner {
    group_cipher* cipher = nullptr;
    ~GroupCipherOwner() {
        if (cipher) group_cipher_free(cipher);
    }
};
struct GroupBuilderOwner {
    group_session_builder* builder = nullptr;
    ~GroupBuilderOwner() {
        if (builder) group_session_builder_free(builder);
    }
};
}  // namespace

// Loads the session, advances its sending chain and stores it again through the callbacks, so each
// successful call changes the store. The returned type tells a pre-key message, sent until the
// other side has answered, from an ordinary one; decrypt() needs it to choose the parser.
CipherMessage SignalProtocol::encrypt(const Address& address, const QByteArray& plain) {
    CAddress a(address);
    CipherOwner c;
    impl_->run(session_cipher_create(&c.cipher, impl_->storeContext, &a.address, ctx()),
               "session_cipher_create");
    Ref<ciphertext_message> message;
    impl_->run(session_cipher_encrypt(c.cipher, u8(plain), std::size_t(plain.size()), message.out()),
               "session_cipher_encrypt");
    // Borrowed from message, so the bytes are copied before message is released.
    const signal_buffer* serialized = ciphertext_message_get_serialized(message.get());
    return {ciphertext_message_get_type(message.get()),
            bytesOf(signal_buffer_const_data(serialized), signal_buffer_len(serialized))};
}

QByteArray SignalProtocol::decrypt(const Address& address, const CipherMessage& message) {
    CAddress a(address);
    CipherOwner c;
    impl_->run(session_cipher_create(&c.cipher, impl_->storeContext, &a.address, ctx()),
               "session_cipher_create");
    SecretBuffer plain;
    // A pre-key message carries what is needed to build the session, so it works with none stored;
    // the one-time pre-key it names, if any, is then removed. Every other type is parsed as an
    // ordinary message, which needs an existing session.
    if (message.type == kPreKeyType) {
        Ref<pre_key_signal_message> m;
        // Parsing does not reach the store, so check() is enough here and run() is kept for the
        // decryption.
        check(pre_key_signal_message_deserialize(m.out(), u8(message.body), std::size_t(message.body.size()),
                                                 ctx()),
              "pre_key_signal_message_deserialize");
        impl_->run(session_cipher_decrypt_pre_key_signal_message(c.cipher, m.get(), nullptr, plain.out()),
                   "session_cipher_decrypt_pre_key_signal_message");
    } else {
        Ref<signal_message> m;
        check(signal_message_deserialize(m.out(), u8(message.body), std::size_t(message.body.size()), ctx()),
              "signal_message_deserialize");
        impl_->run(session_cipher_decrypt_signal_message(c.cipher, m.get(), nullptr, plain.out()),
                   "session_cipher_decrypt_signal_message");
    }
    return plain.bytes();
}

// Gives out the sender key that members need to read this sender's group messages. On first use
// the library creates and stores one; later calls return the current state of that key, so a
// member can be added without replacing it.
QByteArray SignalProtocol::distributionMessage(const SenderKeyName& name) {
    CSenderKeyName n(name);
    GroupBuilderOwner b;
    impl_->run(group_session_builder_create(&b.builder, impl_->storeContext, ctx()),
               "group_session_builder_create");
    Ref<sender_key_distribution_message> message;
    impl_->run(group_session_builder_create_session(b.builder, message.out(), &n.name),
               "group_session_builder_create_session");
    // The distribution message struct begins with a ciphertext_message, which makes the cast
    // valid.
    const signal_buffer* serialized =
        ciphertext_message_get_serialized(reinterpret_cast<const ciphertext_message*>(message.get()));
    return bytesOf(signal_buffer_const_data(serialized), signal_buffer_len(serialized));
}

// Receiving side of distributionMessage(): files the key under the group and sender in name, where
// groupDecrypt() will look for it. So name must describe the sender of the distribution, not the
// local user.
void SignalProtocol::processDistribution(const SenderKeyName& name, const QByteArray& distribution) {
    CSenderKeyName n(name);
    Ref<sender_key_distribution_message> message;
    check(sender_key_distribution_message_deserialize(message.out(), u8(distribution),
                                                      std::size_t(distribution.size()), ctx()),
          "sender_key_distribution_message_deserialize");
    GroupBuilderOwner b;
    impl_->run(group_session_builder_create(&b.builder, impl_->storeContext, ctx()),
               "group_session_builder_create");
    impl_->run(group_session_builder_process_session(b.builder, &n.name, message.get()),
               "group_session_builder_process_session");
}

// Needs a sender key already stored under name, which distributionMessage() creates. One encrypted
// body serves the whole group, and each call advances the chain and stores it.
QByteArray SignalProtocol::groupEncrypt(const SenderKeyName& name, const QByteArray& plain) {
    CSenderKeyName n(name);
    GroupCipherOwner c;
    impl_->run(group_cipher_create(&c.cipher, impl_->storeContext, &n.name, ctx()), "group_cipher_create");
    Ref<ciphertext_message> message;
    impl_->run(group_cipher_encrypt(c.cipher, u8(plain), std::size_t(plain.size()), message.out()),
               "group_cipher_encrypt");
    const signal_buffer* serialized = ciphertext_message_get_serialized(message.get());
    return bytesOf(signal_buffer_const_data(serialized), signal_buffer_len(serialized));
}

QByteArray SignalProtocol::groupDecrypt(const SenderKeyName& name, const QByteArray& senderKeyMessage) {
    CSenderKeyName n(name);
    // Parsed before the cipher is built, so a malformed body fails without reaching the store. The
    // key id inside the message later selects the state within the sender's record, and an unknown
    // id makes the decryption fail.
    Ref<sender_key_message> message;
    check(sender_key_message_deserialize(message.out(), u8(senderKeyMessage),
                                         std::size_t(senderKeyMessage.size()), ctx()),
          "sender_key_message_deserialize");
    GroupCipherOwner c;
    impl_->run(group_cipher_create(&c.cipher, impl_->storeContext, &n.name, ctx()), "group_cipher_create");
    SecretBuffer plain;
    impl_->run(group_cipher_decrypt(c.cipher, message.get(), nullptr, plain.out()), "group_cipher_decrypt");
    return plain.bytes();
}

// Together with senderKeyRecordHas() this tells, without decrypting, whether a stored record
// covers a message: take the id here and look it up in the record.
std::uint32_t SignalProtocol::senderKeyMessageId(const QByteArray& senderKeyMessage) {
    Ref<sender_key_message> message;
    check(sender_key_message_deserialize(message.out(), u8(senderKeyMessage),
                                         std::size_t(senderKeyMessage.size()), ctx()),
          "sender_key_message_deserialize");
    return sender_key_message_get_key_id(message.get());
}

// The id of the sender key being handed out; messages encrypted with that key carry the same id,
// so it can be compared with senderKeyMessageId().
std::uint32_t SignalProtocol::distributionKeyId(const QByteArray& distribution) {
    Ref<sender_key_distribution_message> message;
    check(sender_key_distribution_message_deserialize(message.out(), u8(distribution),
                                                      std::size_t(distribution.size()), ctx()),
          "sender_key_distribution_message_deserialize");
    return sender_key_distribution_message_get_id(message.get());
}

// An empty record or a missing id gives false, but a record with content that does not parse
// throws.
bool SignalProtocol::senderKeyRecordHas(const QByteArray& record, std::uint32_t keyId) {
    if (record.isEmpty()) return false;
    Ref<sender_key_record> r;
    check(sender_key_record_deserialize(r.out(), u8(record), std::size_t(record.size()), ctx()),
          "sender_key_record_deserialize");
    sender_key_state* state = nullptr;
    // The state belongs to the record and is only tested here, not kept or freed.
    return sender_key_record_get_sender_key_state_by_id(r.get(), &state, keyId) == 0 && state;
}

// Serialises a record that holds no key states, so senderKeyRecordHas() finds no id in it.
QByteArray SignalProtocol::emptySenderKeyRecord() {
    Ref<sender_key_record> r;
    check(sender_key_record_create(r.out(), ctx()), "sender_key_record_create");
    Buffer b;
    check(sender_key_record_serialize(b.out(), r.get()), "sender_key_record_serialize");
    return b.bytes();
}

}  // namespace signal_protocol
