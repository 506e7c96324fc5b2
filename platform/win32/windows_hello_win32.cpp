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
constexpr DWORD kAnswerWaitMs = 10000;

// Windows.Foundation.AsyncStatus
constexpr int kAsyncCompleted = 1;
constexpr int kAsyncCanceled = 2;

// IUserConsentVerifierStatics
constexpr GUID kStaticsIid = {0xaf4f3f91, 0x564c, 0x4ddc, {0xb8, 0xb5, 0x97, 0x34, 0x47, 0x62, 0x7c, 0x65}};
// Windows.Foundation.IAsyncInfo
constexpr GUID kAsyncInfoIid = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// IAgileObject: the handler may be called on any thread.
constexpr GUID kAgileIid = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
// AsyncOperationCompletedHandler<UserConsentVerifierAvailability>: a parameterised interface, so
// its IID is derived (SHA-1, version 5) from the signature
// "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};enum(Windows.Security.Credentials.UI.UserConsentVerifierAvailability;i4))".
constexpr GUID kHandlerIid = {0x28988174, 0xace2, 0x5c15, {0xa0, 0xdf, 0x58, 0x0a, 0x26, 0xd9, 0x42, 0x94}};

struct AvailabilityOperation;

struct AvailabilityHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(AvailabilityOperation* operation, int status) = 0;
};

// IAsyncOperation<UserConsentVerifierAvailability>
struct AvailabilityOperation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(AvailabilityHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(AvailabilityHandler** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(INT32* availability) = 0;
};

struct AsyncInfo : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(int* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct VerifierStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CheckAvailabilityAsync(AvailabilityOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestVerificationAsync(HSTRING message, IInspectable** operation) = 0;
};

using RoInitializeFn = HRESULT(WINAPI*)(int type);
using RoUninitializeFn = void(WINAPI*)();
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING classId, REFIID iid, void** factory);
using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t* text, UINT32 length, HSTRING* string);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING string);
constexpr int kMultiThreaded = 1;  // RO_INIT_MULTITHREADED

template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

template <typename T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p) p->Release();
    }
};

// Signals an event when the operation ends; reference-counted, as the runtime may hold it longer.
class CompletionHandler final : public AvailabilityHandler {
public:
    CompletionHandler() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, kHandlerIid) || IsEqualGUID(iid, kAgileIid)) {
            *out = static_cast<AvailabilityHandler*>(this);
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
    HRESULT STDMETHODCALLTYPE Invoke(AvailabilityOperation*, int status) override {
        status_ = status;
        SetEvent(done_);
        return S_OK;
    }

    bool valid() const { return done_ != nullptr; }
    bool wait(DWORD ms) const { return WaitForSingleObject(done_, ms) == WAIT_OBJECT_0; }
    int status() const { return status_; }

private:
    ~CompletionHandler() {
        if (done_) CloseHandle(done_);
    }

    std::atomic<ULONG> refs_{1};
    std::atomic<int> status_{0};
    HANDLE done_;
};

HelloCheck fail(HelloAvailability kind, HRESULT hr) {
    return HelloCheck{kind, static_cast<std::int32_t>(hr)};
}

HelloCheck ask(VerifierStatics* statics) {
    Released<AvailabilityOperation> operation;
    HRESULT hr = statics->CheckAvailabilityAsync(&operation.p);
    if (FAILED(hr) || !operation.p) return fail(HelloAvailability::Failed, FAILED(hr) ? hr : E_POINTER);

    Released<CompletionHandler> handler{new CompletionHandler};
    if (!handler.p->valid()) return fail(HelloAvailability::Failed, HRESULT_FROM_WIN32(GetLastError()));
    hr = operation.p->put_Completed(handler.p);
    if (FAILED(hr)) return fail(HelloAvailability::Failed, hr);

    Released<AsyncInfo> info;
    operation.p->QueryInterface(kAsyncInfoIid, reinterpret_cast<void**>(&info.p));
    if (!handler.p->wait(kAnswerWaitMs)) {
        if (info.p) info.p->Cancel();
        return fail(HelloAvailability::Failed, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    }
    if (handler.p->status() == kAsyncCompleted) {
        INT32 raw = -1;
        hr = operation.p->GetResults(&raw);
        if (FAILED(hr)) return fail(HelloAvailability::Failed, hr);
        const HelloAvailability availability = helloAvailabilityOf(raw);
        if (availability == HelloAvailability::Failed) return fail(availability, E_UNEXPECTED);
        return HelloCheck{availability, 0};
    }
    HRESULT error = handler.p->status() == kAsyncCanceled ? HRESULT_FROM_WIN32(ERROR_CANCELLED) : E_FAIL;
    if (info.p && handler.p->status() != kAsyncCanceled) info.p->get_ErrorCode(&error);
    return fail(HelloAvailability::Failed, error);
}

}  // namespace

HelloCheck checkHelloAvailability() {
    // Kept loaded for the life of the process.
    static const HMODULE combase = LoadLibraryW(L"combase.dll");
    if (!combase) return fail(HelloAvailability::NoVerifier, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    const auto roInitialize = lookUp<RoInitializeFn>(combase, "RoInitialize");
    const auto roUninitialize = lookUp<RoUninitializeFn>(combase, "RoUninitialize");
    const auto getFactory = lookUp<RoGetActivationFactoryFn>(combase, "RoGetActivationFactory");
    const auto createString = lookUp<WindowsCreateStringFn>(combase, "WindowsCreateString");
    const auto deleteString = lookUp<WindowsDeleteStringFn>(combase, "WindowsDeleteString");
    if (!roInitialize || !roUninitialize || !getFactory || !createString || !deleteString)
        return fail(HelloAvailability::NoVerifier, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));

    // A thread already in another apartment keeps it; only our own initialisation is undone.
    const HRESULT init = roInitialize(kMultiThreaded);
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return fail(HelloAvailability::NoVerifier, init);
    struct Apartment {
        bool ours;
        RoUninitializeFn undo;
        ~Apartment() {
            if (ours) undo();
        }
    } apartment{SUCCEEDED(init), roUninitialize};

    HSTRING className = nullptr;
    HRESULT hr = createString(kVerifierClass, static_cast<UINT32>(wcslen(kVerifierClass)), &className);
    if (FAILED(hr)) return fail(HelloAvailability::NoVerifier, hr);
    Released<VerifierStatics> statics;
    hr = getFactory(className, kStaticsIid, reinterpret_cast<void**>(&statics.p));
    deleteString(className);
    if (FAILED(hr) || !statics.p) return fail(HelloAvailability::NoVerifier, FAILED(hr) ? hr : E_POINTER);
    return ask(statics.p);
}

}  // namespace win32
