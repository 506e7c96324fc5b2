#pragma once

#include <string>

// The Windows side of keeping one running program per user: the named mutex the first instance
// holds for its whole life, and the hand-over to it. Windows only; no Qt.
namespace win32 {

inline constexpr wchar_t kSingleInstanceMutex[] = L"Local\\VelkaroApp.SingleInstance";

// Creates the mutex, asking for initial ownership, and holds its handle until destroyed.
class InstanceMutex {
public:
    explicit InstanceMutex(const wchar_t* name = kSingleInstanceMutex);
    ~InstanceMutex();
    InstanceMutex(const InstanceMutex&) = delete;
    InstanceMutex& operator=(const InstanceMutex&) = delete;

    // Another instance made the mutex first.
    bool anotherRuns() const { return handle_ && existed_; }
    // False when no mutex could be made: then nothing is known and the program starts normally.
    bool held() const { return handle_ != nullptr; }
    // Gives the handle up now (a second instance that handed over).
    void close();

private:
    void* handle_ = nullptr;
    bool existed_ = false;
};

// Finds the running instance's main window by class and title, restores it when minimised and
// brings it to the front. False when there is no such window.
bool bringRunningInstanceToFront(const wchar_t* className, const wchar_t* title);

// Lets the running instance take the foreground when it is asked to by this one.
void allowForegroundHandOver();

// The name of the local channel between this user's instances: named pipes are machine-wide,
// so the session and the user name keep each user's instance apart.
std::wstring instanceChannelName();

}  // namespace win32
