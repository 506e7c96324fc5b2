/*
 * Runs a complete Signal session between two parties in one process, with std::map as the only
 * storage. Each MemoryParty makes an identity and registers lambdas that serve the library's
 * session, pre-key, signed pre-key and identity stores from its own members. The BareSessionPair
 * constructor plays the handshake from bundle to first answer; after that seal() encrypts as the
 * first party and open() decrypts as the second, both writing the advanced ratchet back to the
 * maps. No sender-key store is set, so this covers one-to-one messages only.
 */
#include "platform/signal/bare_session_pair.h"

extern "C" {
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/ratchet.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>
}

#include <map>
#include <string>
#include <vector>

#include "platform/signal/signal_error.h"

namespace signal_protocol {
namespace detail {
signal_context* sharedContext();
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds "alicia.1" from the name alicia and device 1. The name is taken by its length, so it need
// not end in a null byte.
std::string keyOf(const signal_protocol_address* a) {
    return std::string(a->name, a->name_len) + "." + std::to_string(a->device_id);
}

// The least a store can be: maps of the library's serialised records.
struct MemoryParty {
    ratchet_identity_key_pair* identity = nullptr;
    std::uint32_t registrationId = 0;
    std::map<std::string, Bytes> sessions;
    std::map<std::uint32_t, Bytes> preKeys;
    std::map<std::uint32_t, Bytes> signedPreKeys;
    signal_protocol_store_context* store = nullptr;

    static MemoryParty& of(void* p) { return *static_cast<MemoryParty*>(p); }

    // Registers this as user_data in four callback tables, so the object must stay where it was
    // built; Impl holds both parties as direct members and lives on the heap. The tables can be
    // locals because the library copies them.
    MemoryParty() {
        signal_context* c = detail::sharedContext();
        check(signal_protocol_key_helper_generate_identity_key_pair(&identity, c), "identity");
        check(signal_protocol_key_helper_generate_registration_id(&registrationId, 0, c), "registration");
        check(signal_protocol_store_context_create(&store, c), "store");

        signal_protocol_session_store s{};
        s.load_session_func = [](signal_buffer** record, signal_buffer** user,
                                 const signal_protocol_address* a, void* p) {
            if (user) *user = nullptr;
            auto& m = of(p).sessions;
            auto it = m.find(keyOf(a));
            // The answer is 1 for a found record and 0 for none, and 0 lets the library begin with
            // a fresh one. The buffer handed over is a copy that the library frees.
            if (it == m.end()) return 0;
            *record = signal_buffer_create(it->second.data(), it->second.size());
            return 1;
        };
        s.get_sub_device_sessions_func = [](signal_int_list** list, const char*, std::size_t, void*) {
            *list = signal_int_list_alloc();
            return 0;
        };
        s.store_session_func = [](const signal_protocol_address* a, std::uint8_t* r, std::size_t len,
                                  std::uint8_t*, std::size_t, void* p) {
            of(p).sessions[keyOf(a)] = Bytes(r, r + len);
            return 0;
        };
        s.contains_session_func = [](const signal_protocol_address* a, void* p) {
            return of(p).sessions.count(keyOf(a)) ? 1 : 0;
        };
        s.delete_session_func = [](const signal_protocol_address* a, void* p) {
            // erase() counts what it removed, 0 or 1, which is the found flag the library expects.
            return int(of(p).sessions.erase(keyOf(a)));
        };
        s.delete_all_sessions_func = [](const char*, std::size_t, void*) { return 0; };
        s.user_data = this;
        check(signal_protocol_store_context_set_session_store(store, &s), "session store");

        signal_protocol_pre_key_store k{};
        k.load_pre_key = [](signal_buffer** record, std::uint32_t id, void* p) {
            auto& m = of(p).preKeys;
            auto it = m.find(id);
            // Unlike the session loader, this one reports success as 0 and a missing id as an
            // error code.
            if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
            *record = signal_buffer_create(it->second.data(), it->second.size());
            return 0;
        };
        k.store_pre_key = [](std::uint32_t id, std::uint8_t* r, std::size_t len, void* p) {
            of(p).preKeys[id] = Bytes(r, r + len);
            return 0;
        };
        k.contains_pre_key = [](std::uint32_t id, void* p) { return of(p).preKeys.count(id) ? 1 : 0; };
        k.remove_pre_key = [](std::uint32_t id, void* p) {
            of(p).preKeys.erase(id);
            return 0;
        };
        k.user_data = this;
        check(signal_protocol_store_context_set_pre_key_store(store, &k), "pre-key store");

        signal_protocol_signed_pre_key_store sk{};
        sk.load_signed_pre_key = [](signal_buffer** record, std::uint32_t id, void* p) {
            auto& m = of(p).signedPreKeys;
            auto it = m.find(id);
            if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
            *record = signal_buffer_create(it->second.data(), it->second.size());
            return 0;
        };
        sk.store_signed_pre_key = [](std::uint32_t id, std::uint8_t* r, std::size_t len, void* p) {
            of(p).signedPreKeys[id] = Bytes(r, r + len);
            return 0;
        };
        sk.contains_signed_pre_key = [](std::uint32_t id, void* p) {
            return of(p).signedPreKeys.count(id) ? 1 : 0;
        };
        sk.remove_signed_pre_key = [](std::uint32_t id, void* p) {
            of(p).signedPreKeys.erase(id);
            return 0;
        };
        sk.user_data = this;
        check(signal_protocol_store_context_set_signed_pre_key_store(store, &sk), "signed pre-key store");

        signal_protocol_identity_key_store ik{};
        ik.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void* p) {
            check(ec_public_key_serialize(pub, ratchet_identity_key_pair_get_public(of(p).identity)),
                  "public");
            check(ec_private_key_serialize(priv, ratchet_identity_key_pair_get_private(of(p).identity)),
                  "private");
            return 0;
        };
        ik.get_local_registration_id = [](void* p, std::uint32_t* id) {
            *id = of(p).registrationId;
            return 0;
        };
        // Nothing is recorded about the other side, so no identity has to be set up before the
        // handshake.
        ik.save_identity = [](const signal_protocol_address*, std::uint8_t*, std::size_t, void*) {
            return 0;
        };
        ik.is_trusted_identity = [](const signal_protocol_address*, std::uint8_t*, std::size_t, void*) {
            return 1;
        };
        ik.user_data = this;
        check(signal_protocol_store_context_set_identity_key_store(store, &ik), "identity store");
    }

    ~MemoryParty() {
        signal_protocol_store_context_destroy(store);
        signal_type_unref(reinterpret_cast<signal_type_base*>(identity));
    }
};

// Name, byte length without the terminator, and device id: "alicia" is 6 bytes. Builders and
// ciphers keep a pointer to the address they are given, so these last as long as the program.
const signal_protocol_address kAlice{"alicia", 6, 1};
const signal_protocol_address kBob{"bruno", 5, 1};

}  // namespace

struct BareSessionPair::Impl {
    MemoryParty alice;
    MemoryParty bob;
    session_cipher* alicia = nullptr;  // seals for bruno
    session_cipher* bruno = nullptr;   // opens from alicia

    // Runs before alice and bob are destroyed, so the ciphers go while the store contexts they
    // point to still exist.
    ~Impl() {
        if (alicia) session_cipher_free(alicia);
        if (bruno) session_cipher_free(bruno);
    }
};

// Plays both ends of the handshake: bob makes keys and a bundle, alice turns the bundle into a
// session, and one message each way confirms it. Bob's private records must be in his maps before
// he opens the first message.
BareSessionPair::BareSessionPair() : impl_(std::make_unique<Impl>()) {
    signal_context* c = detail::sharedContext();
    MemoryParty& bob = impl_->bob;
    signal_protocol_key_helper_pre_key_list_node* head = nullptr;
    check(signal_protocol_key_helper_generate_pre_keys(&head, 1, 1, c), "pre-keys");
    // Borrowed from the list node, so the list can be freed only after the bundle has been built.
    session_pre_key* preKey = signal_protocol_key_helper_key_list_element(head);
    // Reaches bob's map through the store_pre_key callback; he looks up id 1 there when the first
    // message names it.
    signal_protocol_pre_key_store_key(bob.store, preKey);
    session_signed_pre_key* signedKey = nullptr;
    // Signed with bob's identity key, with id 1 and timestamp 0; alice's builder checks this
    // signature while processing the bundle.
    check(signal_protocol_key_helper_generate_signed_pre_key(&signedKey, bob.identity, 1, 0, c),
          "signed pre-key");
    signal_protocol_signed_pre_key_store_key(bob.store, signedKey);

    session_pre_key_bundle* bundle = nullptr;
    // The literals are device id 1, one-time pre-key id 1 and, further on, signed pre-key id 1.
    // The key ids must match the ones stored above, since alice's first message repeats them to
    // bob.
    check(session_pre_key_bundle_create(
              &bundle, bob.registrationId, 1, 1, ec_key_pair_get_public(session_pre_key_get_key_pair(preKey)),
              1, ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signedKey)),
              session_signed_pre_key_get_signature(signedKey),
              session_signed_pre_key_get_signature_len(signedKey),
              ratchet_identity_key_pair_get_public(bob.identity)),
          "bundle");
    session_builder* builder = nullptr;
    check(session_builder_create(&builder, impl_->alice.store, &kBob, c), "builder");
    check(session_builder_process_pre_key_bundle(builder, bundle), "process bundle");
    session_builder_free(builder);
    signal_type_unref(reinterpret_cast<signal_type_base*>(bundle));
    signal_type_unref(reinterpret_cast<signal_type_base*>(signedKey));
    signal_protocol_key_helper_key_list_free(head);

    // Each cipher pairs its own party's store with the other party's address.
    check(session_cipher_create(&impl_->alicia, impl_->alice.store, &kBob, c), "cipher");
    check(session_cipher_create(&impl_->bruno, bob.store, &kAlice, c), "cipher");

    // First message and an answer, so that what follows are ordinary messages.
    ciphertext_message* first = nullptr;
    check(session_cipher_encrypt(impl_->alicia, reinterpret_cast<const std::uint8_t*>("hola"), 4, &first),
          "first");
    pre_key_signal_message* asPreKey = nullptr;
    const signal_buffer* s = ciphertext_message_get_serialized(first);
    check(pre_key_signal_message_deserialize(&asPreKey, signal_buffer_const_data(s), signal_buffer_len(s), c),
          "parse");
    signal_buffer* plain = nullptr;
    // Builds bob's side of the session from the pre-key message and uses up one-time pre-key 1
    // through remove_pre_key.
    check(session_cipher_decrypt_pre_key_signal_message(impl_->bruno, asPreKey, nullptr, &plain),
          "open first");
    signal_buffer_free(plain);
    signal_type_unref(reinterpret_cast<signal_type_base*>(asPreKey));
    signal_type_unref(reinterpret_cast<signal_type_base*>(first));

    ciphertext_message* answer = nullptr;
    check(session_cipher_encrypt(impl_->bruno, reinterpret_cast<const std::uint8_t*>("hola"), 4, &answer),
          "answer");
    signal_message* asMessage = nullptr;
    s = ciphertext_message_get_serialized(answer);
    check(signal_message_deserialize(&asMessage, signal_buffer_const_data(s), signal_buffer_len(s), c),
          "parse");
    // Once alice has opened an answer, her session stops sending pre-key messages. Without this
    // step seal() would go on producing them, and open() parses only the ordinary kind.
    check(session_cipher_decrypt_signal_message(impl_->alicia, asMessage, nullptr, &plain), "open answer");
    signal_buffer_free(plain);
    signal_type_unref(reinterpret_cast<signal_type_base*>(asMessage));
    signal_type_unref(reinterpret_cast<signal_type_base*>(answer));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
BareSessionPair::~BareSessionPair() = default;

// Returns the serialised message. The sending chain moves on with each call, so equal texts give
// different bodies.
QByteArray BareSessionPair::seal(const QByteArray& plain) {
    ciphertext_message* message = nullptr;
    check(session_cipher_encrypt(impl_->alicia, reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                 std::size_t(plain.size()), &message),
          "session_cipher_encrypt");
    const signal_buffer* s = ciphertext_message_get_serialized(message);
    QByteArray out(reinterpret_cast<const char*>(signal_buffer_const_data(s)),
                   qsizetype(signal_buffer_len(s)));
    signal_type_unref(reinterpret_cast<signal_type_base*>(message));
    return out;
}

// Takes a body from seal() once: its message key is spent on success, and a repeat throws with the
// duplicate-message code.
QByteArray BareSessionPair::open(const QByteArray& body) {
    signal_message* message = nullptr;
    check(signal_message_deserialize(&message, reinterpret_cast<const std::uint8_t*>(body.constData()),
                                     std::size_t(body.size()), detail::sharedContext()),
          "signal_message_deserialize");
    signal_buffer* plain = nullptr;
    const int result = session_cipher_decrypt_signal_message(impl_->bruno, message, nullptr, &plain);
    // Released before the check, so a failed decryption does not leak it.
    signal_type_unref(reinterpret_cast<signal_type_base*>(message));
    check(result, "session_cipher_decrypt_signal_message");
    QByteArray out(reinterpret_cast<const char*>(signal_buffer_const_data(plain)),
                   qsizetype(signal_buffer_len(plain)));
    signal_buffer_bzero_free(plain);
    return out;
}

}  // namespace signal_protocol
