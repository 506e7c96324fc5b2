/*
 * Detects an earlier instance through a named mutex, and gives a second one the means to raise the
 * first one's window and name a shared channel.
 */
#include <windows.h>

#include <iterator>

#include "platform/win32/single_instance.h"

namespace win32 {

InstanceMutex::InstanceMutex(const wchar_t* name) {
    handle_ = CreateMutexW(nullptr, TRUE, name);
    // CreateMutexW succeeds for an existing name too; only the last error, read at once, tells the
    // cases apart.
    existed_ = handle_ && GetLastError() == ERROR_ALREADY_EXISTS;
}

InstanceMutex::~InstanceMutex() {
    close();
}

void InstanceMutex::close() {
    if (!handle_) return;
    // Initial ownership is granted only to the creator, so only the creator releases it.
    if (!existed_) ReleaseMutex(static_cast<HANDLE>(handle_));
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool bringRunningInstanceToFront(const wchar_t* className, const wchar_t* title) {
    HWND window = FindWindowW(className, title);
    if (!window) return false;
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

void allowForegroundHandOver() {
    AllowSetForegroundWindow(ASFW_ANY);
}

std::wstring instanceChannelName() {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    wchar_t user[256 + 1] = {};
    DWORD length = DWORD(std::size(user));
    if (!GetUserNameW(user, &length)) user[0] = 0;
    return L"VelkaroApp.SingleInstance." + std::to_wstring(session) + L"." + user;
}

}  // namespace win32
