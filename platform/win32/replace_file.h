#pragma once

#include <string>

// Windows file primitives without Qt, so that the Windows lane tests them under Wine.
namespace win32 {

// Moves `from` over `to`, replacing an existing target, and returns once the move is on the disk
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). On failure `error`, when
// given, holds the system's reason.
bool replaceFile(const std::wstring& from, const std::wstring& to, std::string* error = nullptr);

// The system's text for an error code, in UTF-8.
std::string errorText(unsigned long code);

}  // namespace win32
