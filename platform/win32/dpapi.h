#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Protection of small secrets for the signed-in Windows user (DPAPI). No Qt here: this folder is
// also built with MinGW and tested under Wine. On other systems a stand-in with the same
// interface and the same failure sentences seals the data under a per-user key file.
namespace win32 {

using Bytes = std::vector<std::uint8_t>;

// Passed as the optional entropy of every call, so that a blob another program protected for
// the same user does not open here. Stored blobs depend on this value: never change it.
inline constexpr char kDpapiEntropy[] = "velkaro-dpapi-entropy";
inline constexpr std::size_t kDpapiEntropyLength = sizeof kDpapiEntropy - 1;
static_assert(kDpapiEntropyLength == 21);

// The failure sentences (UTF-8), the same on every system.
inline constexpr char kDpapiProtectFailed[] = "Windows no pudo proteger la clave local";
inline constexpr char kDpapiUnprotectFailed[] = "Windows no pudo abrir la clave local";

// Both throw std::runtime_error carrying the sentence above when the system refuses.
Bytes dpapiProtect(const Bytes& data);
Bytes dpapiUnprotect(const Bytes& blob);

#ifndef _WIN32
// The stand-in's key folder; another folder behaves like another Windows user. Defaults to
// "velkaro-dpapi" in the XDG data folder ($XDG_DATA_HOME, else ~/.local/share), which is outside
// the application's own folder so that a copy of that folder does not carry the key.
void setDpapiKeyFolder(const std::string& folder);
std::string dpapiKeyFolder();
#endif

}  // namespace win32
