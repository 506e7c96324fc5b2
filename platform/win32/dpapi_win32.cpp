#include <windows.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/win32/dpapi.h"

namespace win32 {
namespace {

// The Windows DATA_BLOB record: a byte count and a pointer (16 bytes on 64-bit Windows).
struct DataBlob {
    DWORD cbData;
    BYTE* pbData;
};
static_assert(sizeof(void*) != 8 || sizeof(DataBlob) == 16);

constexpr DWORD kUiForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN; no machine-wide flag

using CryptProtectDataFn = BOOL(WINAPI*)(DataBlob*, LPCWSTR, DataBlob*, PVOID, PVOID, DWORD, DataBlob*);
using CryptUnprotectDataFn = BOOL(WINAPI*)(DataBlob*, LPWSTR*, DataBlob*, PVOID, PVOID, DWORD, DataBlob*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// Looked up by name on first use and kept for the life of the process.
struct Functions {
    CryptProtectDataFn protect = nullptr;
    CryptUnprotectDataFn unprotect = nullptr;
    LocalFreeFn localFree = nullptr;
};

template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
    if (!module) return nullptr;
    // GetProcAddress returns a generic function pointer; the cast goes through void* to keep GCC quiet.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const Functions& functions() {
    static Functions fns;
    static std::once_flag once;
    std::call_once(once, [] {
        const HMODULE crypt32 = LoadLibraryW(L"crypt32.dll");
        const HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
        fns.protect = lookUp<CryptProtectDataFn>(crypt32, "CryptProtectData");
        fns.unprotect = lookUp<CryptUnprotectDataFn>(crypt32, "CryptUnprotectData");
        fns.localFree = lookUp<LocalFreeFn>(kernel32, "LocalFree");
    });
    return fns;
}

enum class Direction { Protect, Unprotect };

Bytes run(const Bytes& data, Direction direction) {
    const char* failure = direction == Direction::Protect ? kDpapiProtectFailed : kDpapiUnprotectFailed;
    const Functions& fns = functions();
    if (!fns.protect || !fns.unprotect || !fns.localFree) throw std::runtime_error(failure);

    // Zero-filled and released on every path by their owners; an empty input still gets a
    // one-byte buffer so that the pointer handed to Windows is valid.
    DataBlob input{};
    DataBlob output{};
    DataBlob entropy{};
    std::vector<BYTE> inputBuffer(data.empty() ? 1 : data.size(), 0);
    std::vector<BYTE> entropyBuffer(kDpapiEntropyLength, 0);

    if (!data.empty()) std::memcpy(inputBuffer.data(), data.data(), data.size());
    input.cbData = static_cast<DWORD>(data.size());
    input.pbData = inputBuffer.data();
    std::memcpy(entropyBuffer.data(), kDpapiEntropy, kDpapiEntropyLength);
    entropy.cbData = static_cast<DWORD>(kDpapiEntropyLength);
    entropy.pbData = entropyBuffer.data();

    const BOOL ok = direction == Direction::Protect
                        ? fns.protect(&input, nullptr, &entropy, nullptr, nullptr, kUiForbidden, &output)
                        : fns.unprotect(&input, nullptr, &entropy, nullptr, nullptr, kUiForbidden, &output);
    SecureZeroMemory(inputBuffer.data(), inputBuffer.size());
    if (!ok) throw std::runtime_error(failure);

    // Windows allocated the output; it goes back through LocalFree whatever happens next.
    struct LocalBuffer {
        const DataBlob& blob;
        LocalFreeFn localFree;
        ~LocalBuffer() {
            if (!blob.pbData) return;
            SecureZeroMemory(blob.pbData, blob.cbData);
            localFree(blob.pbData);
        }
    } release{output, fns.localFree};
    return output.pbData ? Bytes(output.pbData, output.pbData + output.cbData) : Bytes();
}

}  // namespace

Bytes dpapiProtect(const Bytes& data) {
    return run(data, Direction::Protect);
}

Bytes dpapiUnprotect(const Bytes& blob) {
    return run(blob, Direction::Unprotect);
}

}  // namespace win32
