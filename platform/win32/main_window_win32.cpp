/*
 * Finds this process's main window and sets its title or capture visibility. The finder keeps the
 * handle under its mutex and searches again only when there is none or the window is gone, so a
 * later title change does not disturb it.
 */
#include <windows.h>

#include "platform/win32/main_window.h"

#ifndef WDA_EXCLUDEFROMCAPTURE
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace win32 {
namespace {

// Each match is passed back as the starting point of the next search, so another program's window
// is stepped over instead of ending the loop. A null title matches any title.
HWND ownWindow(const wchar_t* className, const wchar_t* title) {
    const DWORD self = GetCurrentProcessId();
    for (HWND w = FindWindowExW(nullptr, nullptr, className, title); w;
         w = FindWindowExW(nullptr, w, className, title)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == self) return w;
    }
    return nullptr;
}

}  // namespace

MainWindowFinder::MainWindowFinder(std::wstring className, std::wstring title)
    : className_(std::move(className)), title_(std::move(title)) {}

void* MainWindowFinder::find() {
    std::lock_guard lock(mutex_);
    if (found_ && IsWindow(static_cast<HWND>(found_))) return found_;
    HWND w = ownWindow(className_.c_str(), title_.c_str());
    if (!w) w = ownWindow(className_.c_str(), nullptr);
    found_ = w;
    return found_;
}

void* mainWindow() {
    static MainWindowFinder finder(kMainWindowClass, kMainWindowTitle);
    return finder.find();
}

bool setWindowTitle(void* window, const std::wstring& title) {
    if (!window) return false;
    return SetWindowTextW(static_cast<HWND>(window), title.c_str()) != FALSE;
}

AffinityResult setExcludedFromCapture(void* window, bool excluded) {
    // Windows before 10 2004 refuse WDA_EXCLUDEFROMCAPTURE; the caller sees the error.
    if (SetWindowDisplayAffinity(static_cast<HWND>(window), excluded ? WDA_EXCLUDEFROMCAPTURE : WDA_NONE))
        return AffinityResult{true, 0};
    // Read straight after the failed call, before another call can overwrite it.
    return AffinityResult{false, GetLastError()};
}

}  // namespace win32
