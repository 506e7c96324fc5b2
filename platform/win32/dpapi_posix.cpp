/*
 * Seals and opens small blobs under a random key kept in a file of the user. Both operations
 * initialise sodium first, then hold one mutex through key lookup and cipher work, since the
 * folder override and the key cache are shared. Lookup goes from the cache to the key file, and
 * only sealing may go on to create one. Helpers report failure as an empty optional or false; the
 * two public functions turn that into the exception.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/win32/dpapi.h"

// Stand-in for DPAPI: the data is sealed with ChaCha20-Poly1305 (nonce ‖ cipher text ‖ tag, the
// entropy as associated data) under a 32-byte key that belongs to the user, not to the program.
namespace win32 {
namespace {

constexpr std::size_t kKeyBytes = crypto_aead_chacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr char kKeyFileName[] = "dpapi.key";

using Key = std::array<std::uint8_t, kKeyBytes>;

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& folderOverride() {
    static std::optional<std::string> folder;
    return folder;
}

// Keys already read, by folder.
std::map<std::string, Key>& cache() {
    static std::map<std::string, Key> keys;
    return keys;
}

// A relative XDG_DATA_HOME is ignored, so "data" falls through to HOME. An empty result means no
// folder is known, and userKey() then yields no key.
std::string defaultFolder() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0]) {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return base + "/velkaro-dpapi";
}

std::string currentFolder() {
    return folderOverride() ? *folderOverride() : defaultFolder();
}

// Loops because read() may return fewer bytes than asked. A 31-byte file ends the loop early with
// 0, and a 33-byte file fails the extra read, so just 32 bytes pass.
bool readExactly(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    std::uint8_t extra = 0;
    return ::read(fd, &extra, 1) == 0;  // the file holds the key and nothing else
}

std::optional<Key> readKey(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Key key{};
    const bool ok = readExactly(fd, key.data(), key.size());
    ::close(fd);
    if (!ok) {
        sodium_memzero(key.data(), key.size());
        return std::nullopt;
    }
    return key;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the key file without ever replacing one: a temporary file is linked to the final name,
// which fails when another process got there first (its key then wins).
// Creates the folder and any missing parent (a fresh account may have no data folder yet).
bool makeFolders(const std::string& folder) {
    // Walks the path from the top: "/a/b" makes "/a", then finds no further slash and makes
    // "/a/b". Folders that exist already are accepted.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

std::optional<Key> createKey(const std::string& folder, const std::string& path) {
    if (!makeFolders(folder)) return std::nullopt;
    Key key{};
    randombytes_buf(key.data(), key.size());
    // The process id keeps two processes off each other's temporary file; threads are kept apart
    // by the lock dpapiProtect() holds.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // Synced before linking, so the final name does not appear for a key that is only partly on
    // disk.
    const bool written = writeAll(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
    // Our key was not installed, so it is wiped and the file now at the path is read instead;
    // without a usable one the result is empty.
    if (!linked) {
        sodium_memzero(key.data(), key.size());
        return readKey(path);
    }
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return key;
}

std::optional<Key> userKey(bool create) {
    const std::string folder = currentFolder();
    if (folder.empty()) return std::nullopt;
    auto& keys = cache();
    if (auto it = keys.find(folder); it != keys.end()) return it->second;
    const std::string path = folder + "/" + kKeyFileName;
    std::optional<Key> key = readKey(path);
    // A key file that exists but cannot be read, or has the wrong length, is not replaced: a new
    // key could not open blobs sealed under the old one.
    if (!key && create && ::access(path.c_str(), F_OK) != 0) key = createKey(folder, path);
    if (key) keys[folder] = *key;
    return key;
}

const std::uint8_t* entropy() {
    return reinterpret_cast<const std::uint8_t*>(kDpapiEntropy);
}

}  // namespace

void setDpapiKeyFolder(const std::string& folder) {
    std::lock_guard guard(lock());
    folderOverride() = folder;
}

std::string dpapiKeyFolder() {
    std::lock_guard guard(lock());
    return currentFolder();
}

Bytes dpapiProtect(const Bytes& data) {
    if (sodium_init() < 0) throw std::runtime_error(kDpapiProtectFailed);
    std::lock_guard guard(lock());
    std::optional<Key> key = userKey(true);
    if (!key) throw std::runtime_error(kDpapiProtectFailed);
    // Five bytes of data give 12 + 5 + 16 = 33 bytes.
    Bytes blob(kNonceBytes + data.size() + kTagBytes);
    // A fresh nonce for each blob: repeating one under the same key would break the cipher's
    // secrecy.
    randombytes_buf(blob.data(), kNonceBytes);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(blob.data() + kNonceBytes, &written, data.data(), data.size(),
                                              entropy(), kDpapiEntropyLength, nullptr, blob.data(),
                                              key->data());
    sodium_memzero(key->data(), key->size());
    return blob;
}

Bytes dpapiUnprotect(const Bytes& blob) {
    // The size test also keeps the subtraction below from wrapping. A blob of exactly 28 bytes
    // holds empty data.
    if (sodium_init() < 0 || blob.size() < kNonceBytes + kTagBytes)
        throw std::runtime_error(kDpapiUnprotectFailed);
    std::lock_guard guard(lock());
    std::optional<Key> key = userKey(false);
    if (!key) throw std::runtime_error(kDpapiUnprotectFailed);
    Bytes data(blob.size() - kNonceBytes - kTagBytes);
    unsigned long long written = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        data.data(), &written, nullptr, blob.data() + kNonceBytes, blob.size() - kNonceBytes, entropy(),
        kDpapiEntropyLength, blob.data(), key->data());
    sodium_memzero(key->data(), key->size());
    // The tag does not match when the blob was altered or the key or entropy differs; the buffer
    // is then not returned.
    if (rc != 0) throw std::runtime_error(kDpapiUnprotectFailed);
    return data;
}

}  // namespace win32
