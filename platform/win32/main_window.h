#pragma once

#include <mutex>
#include <string>

// Finding the program's main window and the calls made on it. Windows only; no Qt. Handles are
// passed as void* (an HWND) so that this header does not pull in windows.h.
namespace win32 {

// The class the program registers for its main window, and the window's normal title.
inline constexpr wchar_t kMainWindowClass[] = L"VelkaroMainWindow";
inline constexpr wchar_t kMainWindowTitle[] = L"Velkaro";

// Looks a top-level window of this process up by class and title, or by class alone when no such
// window has that title (the title changes while the window lives), and remembers it until it is
// destroyed. Only windows of this process count: another program's window with the same class
// must never be renamed or protected.
class MainWindowFinder {
public:
    MainWindowFinder(std::wstring className, std::wstring title);

    // The window, or null when there is none.
    void* find();

private:
    std::mutex mutex_;
    std::wstring className_;
    std::wstring title_;
    void* found_ = nullptr;
};

// The process-wide finder for the main window.
void* mainWindow();

// SetWindowTextW on the window; false when it is null or the call fails.
bool setWindowTitle(void* window, const std::wstring& title);

// Display affinity of a window: excluded from screen capture, or shown normally.
struct AffinityResult {
    bool ok = false;
    unsigned long error = 0;  // GetLastError() when the call failed
};
AffinityResult setExcludedFromCapture(void* window, bool excluded);

}  // namespace win32
