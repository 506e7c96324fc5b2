/*
 * Moves a file over another and turns Windows error codes into UTF-8 text for the caller.
 */
#include <windows.h>

#include "platform/win32/replace_file.h"

namespace win32 {

std::string errorText(unsigned long code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
    // hence the cast and the LocalFree below.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length > 0) {
        // The first call measures, the second fills. The explicit length leaves out the
        // terminating null.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
        out.resize(std::size_t(bytes));
        WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), bytes, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
            out.pop_back();
    }
    if (text) LocalFree(text);
    // A code without system text still gives a message, such as "error 12345".
    return out.empty() ? "error " + std::to_string(code) : out;
}

bool replaceFile(const std::wstring& from, const std::wstring& to, std::string* error) {
    // Plain rename refuses an existing target on Windows; this replaces it in one step.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error) *error = errorText(GetLastError());
    return false;
}

}  // namespace win32
