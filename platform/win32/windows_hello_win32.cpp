/*
 * Asks the Windows runtime's consent verifier whether it is available, or has it verify the user,
 * and blocks until the answer comes or time runs out. Each public call sets up a Runtime, gets a
 * factory, starts an asynchronous operation and hands it to waitFor(), which sleeps on an event
 * that CompletionHandler signals. The raw answer then goes through the shared mapping functions.
 * Interface holders are declared after the Runtime, so they release their pointers before the
 * apartment is closed.
 */
#include <windows.h>
// clang-format off
#include <inspectable.h>
// clang-format on

#include <atomic>

#include "platform/win32/windows_hello.h"

// The verifier lives in the Windows runtime: its factory comes from combase.dll by class name and
// speaks the runtime's ABI. MinGW declares IInspectable but none of the verifier's interfaces, so
// the few used here are declared below from the public Windows metadata (method order is vtable
// order). combase is looked up at run time, so a Windows without the runtime just has no verifier.
namespace win32 {
namespace {

constexpr wchar_t kVerifierClass[] = L"Windows.Security.Credentials.UI.UserConsentVerifier";
constexpr DWORD kAvailabilityWaitMs = 10000;
// The user may take their time; a prompt nobody answers is given up after that.
constexpr DWORD kVerificationWaitMs = 5 * 60 * 1000;

// Windows.Foundation.AsyncStatus
constexpr int kAsyncCompleted = 1;
constexpr int kAsyncCanceled = 2;

// IUserConsentVerifierStatics
constexpr GUID kStaticsIid = {0xaf4f3f91, 0x564c, 0x4ddc, {0xb8, 0xb5, 0x97, 0x34, 0x47, 0x62, 0x7c, 0x65}};
// IUserConsentVerifierInterop: the desktop form, which takes the window that owns the prompt.
constexpr GUID kInteropIid = {0x39e050c3, 0x4e74, 0x441a, {0x8d, 0xc0, 0xb8, 0x11, 0x04, 0xdf, 0x94, 0x9c}};
// Windows.Foundation.IAsyncInfo
constexpr GUID kAsyncInfoIid = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// IAgileObject: the handler may be called on any thread.
constexpr GUID kAgileIid = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
// Parameterised interfaces: their IIDs are derived (SHA-1, version 5) from signatures such as
// "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};enum(Windows.Security.Credentials.UI.UserConsentVerifierAvailability;i4))".
// AsyncOperationCompletedHandler<UserConsentVerifierAvailability>
constexpr GUID kAvailabilityHandlerIid = {
    0x28988174, 0xace2, 0x5c15, {0xa0, 0xdf, 0x58, 0x0a, 0x26, 0xd9, 0x42, 0x94}};
// AsyncOperationCompletedHandler<UserConsentVerificationResult>
constexpr GUID kResultHandlerIid = {
    0x0cffc6c9, 0x4c2b, 0x5cd4, {0xb3, 0x8c, 0x7b, 0x8d, 0xf3, 0xff, 0x5a, 0xfb}};
// IAsyncOperation<UserConsentVerificationResult>
constexpr GUID kResultOperationIid = {
    0xfd596ffd, 0x2318, 0x558f, {0x9d, 0xbe, 0xd2, 0x1d, 0xf4, 0x37, 0x64, 0xa5}};

// Both operations yield a 32-bit enumeration, so one shape serves both; only the IIDs differ.
struct EnumOperation;

// Runtime delegates derive from IUnknown, not IInspectable, so Invoke must be the fourth slot,
// right after Release.
struct EnumHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(EnumOperation* operation, int status) = 0;
};

// IAsyncOperation<an enumeration of i4>
struct EnumOperation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(EnumHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(EnumHandler** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(INT32* value) = 0;
};

// Calls go by vtable slot, so the whole list must stay in order although only get_ErrorCode and
// Cancel are called here. Dropping get_Id would send both to the wrong method.
struct AsyncInfo : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(int* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct VerifierStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CheckAvailabilityAsync(EnumOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestVerificationAsync(HSTRING message,
                                                               EnumOperation** operation) = 0;
};

// The operation comes back as void** for the IID passed in, so that IID must match the
// EnumOperation pointer that receives it.
struct VerifierInterop : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RequestVerificationForWindowAsync(HWND window, HSTRING message,
                                                                        REFIID iid, void** operation) = 0;
};

using RoInitializeFn = HRESULT(WINAPI*)(int type);
using RoUninitializeFn = void(WINAPI*)();
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING classId, REFIID iid, void** factory);
using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t* text, UINT32 length, HSTRING* string);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING string);
constexpr int kMultiThreaded = 1;  // RO_INIT_MULTITHREADED

// The module must be loaded. A missing export gives null, which Runtime's constructor checks for.
template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Takes over one reference without adding its own and gives it back at the end of the scope. The
// pointer is filled through &p, so it must still be null at that moment or the earlier reference
// is lost.
template <typename T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p) p->Release();
    }
};

// Signals an event when the operation ends; reference-counted, as the runtime may hold it longer.
class CompletionHandler final : public EnumHandler {
public:
    // The event is manual-reset and starts unset, so a completion that arrives before the wait is
    // not missed. The count starts at 1 for the creator.
    explicit CompletionHandler(const GUID& iid)
        : iid_(iid), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // One class serves both operations: iid_ is the handler interface of the operation it was
        // made for.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, iid_) || IsEqualGUID(iid, kAgileIid)) {
            *out = static_cast<EnumHandler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(EnumOperation*, int status) override {
        // Stored before the event is set, so a woken waiter reads the final status.
        status_ = status;
        SetEvent(done_);
        return S_OK;
    }

    bool valid() const { return done_ != nullptr; }
    bool wait(DWORD ms) const { return WaitForSingleObject(done_, ms) == WAIT_OBJECT_0; }
    int status() const { return status_; }

private:
    // Private, so the handler can only be made with new and ends through Release().
    ~CompletionHandler() {
        if (done_) CloseHandle(done_);
    }

    GUID iid_;
    std::atomic<ULONG> refs_{1};
    std::atomic<int> status_{0};
    HANDLE done_;
};

// The outcome of waiting on one operation: its value, or how it failed.
struct Waited {
    bool noVerifier = false;
    HRESULT hresult = S_OK;
    // Outside both enumerations, so it would map to Failed if it were ever translated.
    INT32 value = -1;
};

Waited failed(HRESULT hr, bool noVerifier = false) {
    return Waited{noVerifier, hr, -1};
}

// Registers a handler, waits, and turns the end of the operation into a value or an HRESULT. The
// local holder owns just the creator's reference; the runtime's own keeps the handler alive if it
// is called after a timeout has already returned.
Waited waitFor(EnumOperation* operation, const GUID& handlerIid, DWORD waitMs) {
    Released<CompletionHandler> handler{new CompletionHandler(handlerIid)};
    if (!handler.p->valid()) return failed(HRESULT_FROM_WIN32(GetLastError()));
    HRESULT hr = operation->put_Completed(handler.p);
    if (FAILED(hr)) return failed(hr);

    Released<AsyncInfo> info;
    // The result is not tested: on failure the pointer stays null, and both uses below check it.
    operation->QueryInterface(kAsyncInfoIid, reinterpret_cast<void**>(&info.p));
    if (!handler.p->wait(waitMs)) {
        // Asks the operation to stop but does not wait for that; the caller gets the timeout at
        // once.
        if (info.p) info.p->Cancel();
        return failed(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    }
    // GetResults is valid only for a completed operation; the other end states carry no value.
    if (handler.p->status() == kAsyncCompleted) {
        INT32 raw = -1;
        hr = operation->GetResults(&raw);
        if (FAILED(hr)) return failed(hr);
        return Waited{false, S_OK, raw};
    }
    // A cancelled operation is a failure here, unlike a user who dismisses the prompt, which
    // arrives as a completed operation with raw value 6. For an error, E_FAIL stands unless the
    // operation gives its own code.
    HRESULT error = handler.p->status() == kAsyncCanceled ? HRESULT_FROM_WIN32(ERROR_CANCELLED) : E_FAIL;
    if (info.p && handler.p->status() != kAsyncCanceled) info.p->get_ErrorCode(&error);
    return failed(error);
}

// combase's entry points and this thread's runtime apartment for one call. A thread already in
// another apartment keeps it; only our own initialisation is undone.
class Runtime {
public:
    // Finds the entry points first and initialises the thread last. Each early return leaves ours_
    // false, so the destructor then calls nothing, not even a pointer that was not found.
    Runtime() {
        // Kept loaded for the life of the process.
        static const HMODULE combase = LoadLibraryW(L"combase.dll");
        if (!combase) {
            error_ = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
            return;
        }
        const auto roInitialize = lookUp<RoInitializeFn>(combase, "RoInitialize");
        uninitialize_ = lookUp<RoUninitializeFn>(combase, "RoUninitialize");
        getFactory_ = lookUp<RoGetActivationFactoryFn>(combase, "RoGetActivationFactory");
        createString_ = lookUp<WindowsCreateStringFn>(combase, "WindowsCreateString");
        deleteString_ = lookUp<WindowsDeleteStringFn>(combase, "WindowsDeleteString");
        if (!roInitialize || !uninitialize_ || !getFactory_ || !createString_ || !deleteString_) {
            error_ = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
            return;
        }
        const HRESULT init = roInitialize(kMultiThreaded);
        if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
            error_ = init;
            return;
        }
        // S_FALSE, for a thread already initialised in this mode, also counts as success and needs
        // its matching uninitialise. RPC_E_CHANGED_MODE is usable but not ours to undo.
        ours_ = SUCCEEDED(init);
    }
    ~Runtime() {
        if (ours_) uninitialize_();
    }
    // A copy would uninitialise the thread a second time.
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // S_OK once the runtime can be used.
    HRESULT error() const { return error_; }

    // Gets the verifier's factory as the interface asked for. The class name string is freed
    // whether or not the lookup worked, and success with a null pointer becomes E_POINTER, so
    // callers need to test only the result.
    HRESULT factory(const GUID& iid, void** out) const {
        HSTRING className = nullptr;
        HRESULT hr = createString_(kVerifierClass, static_cast<UINT32>(wcslen(kVerifierClass)), &className);
        if (FAILED(hr)) return hr;
        hr = getFactory_(className, iid, out);
        deleteString_(className);
        if (SUCCEEDED(hr) && !*out) hr = E_POINTER;
        return hr;
    }

    // The caller hands the string to release() afterwards. An empty text is a null HSTRING, which
    // release() skips.
    HRESULT string(const std::wstring& text, HSTRING* out) const {
        return createString_(text.c_str(), static_cast<UINT32>(text.size()), out);
    }
    void release(HSTRING s) const {
        if (s) deleteString_(s);
    }

private:
    HRESULT error_ = S_OK;
    bool ours_ = false;
    RoUninitializeFn uninitialize_ = nullptr;
    RoGetActivationFactoryFn getFactory_ = nullptr;
    WindowsCreateStringFn createString_ = nullptr;
    WindowsDeleteStringFn deleteString_ = nullptr;
};

// The cast keeps the 32 bits: a timeout, 0x800705B4, is stored as -2147023436.
HelloCheck check(HelloAvailability kind, HRESULT hr) {
    return HelloCheck{kind, static_cast<std::int32_t>(hr)};
}

HelloVerification verification(HelloOutcome outcome, HRESULT hr) {
    return HelloVerification{outcome, static_cast<std::int32_t>(hr)};
}

}  // namespace

// Failures up to getting the factory mean NoVerifier; from the first call on the verifier they
// mean Failed.
HelloCheck checkHelloAvailability() {
    const Runtime runtime;
    if (FAILED(runtime.error())) return check(HelloAvailability::NoVerifier, runtime.error());
    Released<VerifierStatics> statics;
    HRESULT hr = runtime.factory(kStaticsIid, reinterpret_cast<void**>(&statics.p));
    if (FAILED(hr)) return check(HelloAvailability::NoVerifier, hr);

    Released<EnumOperation> operation;
    hr = statics.p->CheckAvailabilityAsync(&operation.p);
    if (FAILED(hr) || !operation.p) return check(HelloAvailability::Failed, FAILED(hr) ? hr : E_POINTER);
    const Waited answer = waitFor(operation.p, kAvailabilityHandlerIid, kAvailabilityWaitMs);
    if (FAILED(answer.hresult)) return check(HelloAvailability::Failed, answer.hresult);
    const HelloAvailability availability = helloAvailabilityOf(answer.value);
    // The wait itself succeeded, so its code is S_OK; E_UNEXPECTED gives an unknown value an error
    // code to report.
    if (availability == HelloAvailability::Failed) return check(availability, E_UNEXPECTED);
    return HelloCheck{availability, 0};
}

HelloVerification requestHelloVerification(void* window, const std::wstring& message) {
    // Tested before the runtime is touched, so a bad window gives Failed even on a system without
    // a verifier.
    if (!window || !IsWindow(static_cast<HWND>(window)))
        return verification(HelloOutcome::Failed, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    const Runtime runtime;
    if (FAILED(runtime.error())) return verification(HelloOutcome::NoVerifier, runtime.error());
    Released<VerifierInterop> interop;
    HRESULT hr = runtime.factory(kInteropIid, reinterpret_cast<void**>(&interop.p));
    if (FAILED(hr)) return verification(HelloOutcome::NoVerifier, hr);

    HSTRING text = nullptr;
    hr = runtime.string(message, &text);
    if (FAILED(hr)) return verification(HelloOutcome::Failed, hr);
    Released<EnumOperation> operation;
    hr = interop.p->RequestVerificationForWindowAsync(static_cast<HWND>(window), text, kResultOperationIid,
                                                      reinterpret_cast<void**>(&operation.p));
    // Freed before the result is tested, so success and failure share the one release.
    runtime.release(text);
    if (FAILED(hr) || !operation.p) return verification(HelloOutcome::Failed, FAILED(hr) ? hr : E_POINTER);
    // Waits up to 5 * 60 * 1000 = 300000 ms; after that the prompt is asked to cancel and the
    // outcome is Failed with the timeout code.
    const Waited answer = waitFor(operation.p, kResultHandlerIid, kVerificationWaitMs);
    if (FAILED(answer.hresult)) return verification(HelloOutcome::Failed, answer.hresult);
    const HelloOutcome outcome = helloOutcomeOf(answer.value);
    if (outcome == HelloOutcome::Failed) return verification(outcome, E_UNEXPECTED);
    return HelloVerification{outcome, 0};
}

}  // namespace win32
