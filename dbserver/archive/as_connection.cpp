#include "dbserver/archive/as_connection.h"

#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "dbserver/archive/archive_server_channel_factory.h"
#include "dbserver/archive/safe_array_buffer.h"
#include "dbserver/cmdhandler/db_cmd_handler.h"
#include "dbserver/service/service_module.h"
#include "foundation/blob/blob.h"
#include "foundation/util/com_errors.h"
#include "foundation/util/critical_section.h"
#include "foundation/util/guid_to_string.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr_t.h"
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/core/secure_wipe.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

// What the worker thread uses. The thread holds its own reference, so a connection that is
// destroyed on its own thread (which does not wait for itself) leaves the thread a whole state.
struct ASConnection::Shared {
    CString sqlServer;
    CString server;
    std::vector<CString> addresses;
    LONG port = 0;
    HANDLE stopEvent = nullptr;
    utility::CCriticalSection lock;  // guards vaultList only
    CString vaultList;
    std::atomic<bool> connected{false};
    // The link the thread uses now, for a stop from another thread to abort; null between
    // links or when the link offers no abort.
    std::mutex abortLock;
    CComPtr<IArchiveServerChannelAbort> abortable;
    // Whether "Connected" was written and its "Disconnected" is still due. Kept apart from the
    // flag, which the link's own state may clear while polling: the pair of events follows
    // the log-ons, so a link that dies after reporting itself down is still reported once.
    bool announced = false;  // worker thread only

    ~Shared() {
        if (stopEvent) CloseHandle(stopEvent);
    }
    bool mbStopped() const { return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }
    // Signals the stop and ends the link's exchange under way.
    void mvSignalStop() {
        SetEvent(stopEvent);
        std::lock_guard<std::mutex> lock(abortLock);
        if (abortable) abortable->Abort();
    }
    // Offers the thread's new link to mvSignalStop (null: none); a stop that came before is
    // passed on to it at once.
    void mvSetAbortable(IArchiveServerChannel* channel) {
        CComPtr<IArchiveServerChannelAbort> next;
        if (channel) channel->QueryInterface(IID_IArchiveServerChannelAbort, reinterpret_cast<void**>(&next));
        CComPtr<IArchiveServerChannelAbort> old;
        std::lock_guard<std::mutex> lock(abortLock);
        old = std::move(abortable);
        abortable = std::move(next);
        if (abortable && mbStopped()) abortable->Abort();
    }
};

namespace {

constexpr DWORD kPauseAfterFailure = 1000;
// After every address has been tried in vain, the next round starts only after this wait on
// the stop event, so an unreachable server does not keep a core busy.
constexpr DWORD kPauseAfterRound = 1000;

// Destroys a fetched or built array however the poll step is left.
class ArrayHolder {
public:
    ArrayHolder() = default;
    ~ArrayHolder() { SafeArrayDestroy(array_); }
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
    SAFEARRAY** operator&() { return &array_; }
    SAFEARRAY* get() const { return array_; }

private:
    SAFEARRAY* array_ = nullptr;
};

void RaiseChannelFailure(HRESULT hr, IArchiveServerChannel* channel) {
    _com_issue_errorex(hr, channel, IID_IArchiveServerChannel);
}

// Tries the addresses round-robin until one log-on succeeds or the stop event is signalled.
// `current` survives between log-ons, so the address that worked last is tried first.
void LogOn(ASConnection::Shared& s, IArchiveServerChannel* channel, CString& current) {
    HRESULT result = E_FAIL;
    size_t cursor = 0;
    bool firstRound = true;
    for (;;) {
        if (!current.IsEmpty()) result = channel->Connect(_bstr_t(current.GetString()), s.port);
        if (SUCCEEDED(result) || s.mbStopped()) return;
        if (cursor == 0 && !firstRound && WaitForSingleObject(s.stopEvent, kPauseAfterRound) == WAIT_OBJECT_0) return;
        current = s.addresses[cursor];
        cursor = (cursor + 1) % s.addresses.size();
        if (cursor == 0) firstRound = false;
    }
}

// One log-on and its polling, until a failure or a stop request ends it (thrown as
// _com_error; the stop request as 0x8004041D). Returns normally only when a stop request was
// seen before the polling began.
void ServeOneLogOn(ASConnection::Shared& s, CString& current) {
    CComPtr<IArchiveServerChannel> channel;
    HRESULT hr = CreateArchiveServerChannel(&channel);
    if (FAILED(hr) || !channel) {
        CString text;
        text.Format(L"The archive-server link for %s could not be created.", s.server.GetString());
        ThrowComErrorWithDescription(FAILED(hr) ? hr : E_POINTER, text.GetString());
    }
    s.mvSetAbortable(channel);
    struct Unoffer {
        ASConnection::Shared& s;
        ~Unoffer() { s.mvSetAbortable(nullptr); }
    } unoffer{s};
    LogOn(s, channel, current);
    if (s.mbStopped()) return;

    if (!s.announced) {
        g_Module.LogEvent(L"Connected to archive server %s on port %d.", s.server, s.port);
        s.announced = true;
    }
    s.connected = true;
    CString vaults;
    {
        utility::CSingleLock lock(&s.lock);
        vaults = s.vaultList;
    }
    // The handler takes command 5 only for the vaults this log-on tells the link it serves.
    DbCmdHandler handler(s.sqlServer, CommandLink{s.server, vaults});
    hr = channel->SetVaults(_bstr_t(vaults.GetString()));
    if (FAILED(hr)) RaiseChannelFailure(hr, channel);
    if (s.mbStopped()) return;

    for (;;) {
        if (s.mbStopped()) _com_issue_error(ARCHIVELINK_E_NO_COMMAND);
        {
            utility::CSingleLock lock(&s.lock);
            if (vaults != s.vaultList) _com_issue_error(E_ABORT);
        }
        hr = channel->IsConnected();
        if (FAILED(hr)) RaiseChannelFailure(hr, channel);
        s.connected = hr == S_OK;

        ArrayHolder command;
        hr = channel->GetCommand(&command);
        if (hr == ARCHIVELINK_E_NO_COMMAND) continue;
        if (FAILED(hr)) RaiseChannelFailure(hr, channel);
        VARTYPE type = VT_EMPTY;
        if (!command.get() || FAILED(SafeArrayGetVartype(command.get(), &type)) || type != VT_UI1)
            _com_issue_error(E_INVALIDARG);

        DWORD count = 0;
        CheckHResult(SafeArrayByteCount(command.get(), &count));
        Blob request;
        // A request carries a password at times (a scope's logon): its bytes are wiped however
        // its handling ends. It is reserved once at its size, so it never leaves a copy behind.
        struct WipeRequest {
            Blob& blob;
            ~WipeRequest() { platform::SecureWipe(blob.data, blob.capacity); }
        } wipeRequest{request};
        BYTE* bytes = request.mpoReserve(count);
        CheckHResult(SafeArrayToBuffer(command.get(), bytes, count));
        request.size = count;

        Blob reply;
        handler.mvHandleCommand(request, reply);
        ArrayHolder answer;
        CheckHResult(BufferToSafeArray(reply.data, reply.size, &answer));
        hr = channel->ReturnResult(answer.get());
        if (FAILED(hr)) RaiseChannelFailure(hr, channel);
    }
}

}  // namespace

ASConnection::ASConnection(const CString& sqlServer, const CString& server, std::vector<CString> addresses, LONG port)
    : shared_(std::make_shared<Shared>()) {
    shared_->sqlServer = sqlServer;
    shared_->server = server;
    shared_->addresses = std::move(addresses);
    shared_->port = port;
}

ASConnection::~ASConnection() {
    mvStop(true);
    if (thread_) CloseHandle(thread_);
}

CString ASConnection::mvFormatVaultList(const std::vector<GUID>& vaults) {
    CString text;
    for (const GUID& vault : vaults) {
        text += GuidToString(vault);
        text += L"\n";
    }
    return text;
}

void ASConnection::mvStart(const std::vector<GUID>& vaults) {
    mvSetVaults(vaults);
    if (!shared_->stopEvent) {
        shared_->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!shared_->stopEvent) _com_issue_error(E_OUTOFMEMORY);
    }
    auto* parameter = new std::shared_ptr<Shared>(shared_);
    // Started suspended, so that the handle and id are stored before the thread runs: a thread
    // that drops the connection's last reference stops it through them.
    uintptr_t handle =
        _beginthreadex(nullptr, 0, &ASConnection::mzdwThreadProc, parameter, CREATE_SUSPENDED, &threadId_);
    if (handle == 0) {
        delete parameter;
        _com_issue_error(E_OUTOFMEMORY);
    }
    thread_ = reinterpret_cast<HANDLE>(handle);
    ResumeThread(thread_);
}

void ASConnection::mvSetVaults(const std::vector<GUID>& vaults) {
    CString text = mvFormatVaultList(vaults);
    utility::CSingleLock lock(&shared_->lock);
    shared_->vaultList = text;
}

void ASConnection::mvStop(bool wait) {
    if (!thread_) return;
    shared_->mvSignalStop();
    if (wait) mbWaitForEnd(kStopWaitMs);
}

bool ASConnection::mbWaitForEnd(DWORD milliseconds) {
    if (!thread_ || ended_) return true;
    if (threadId_ == GetCurrentThreadId()) return false;
    // A thread that does not end within the bound is left to end by itself: it holds its own
    // reference to everything it uses, and nobody waits for it again.
    ended_ = WaitForSingleObject(thread_, givenUp_ ? 0 : milliseconds) == WAIT_OBJECT_0;
    if (!ended_) givenUp_ = true;
    return ended_;
}

bool ASConnection::mbIsConnected() const { return shared_->connected; }
const CString& ASConnection::moGetServerName() const { return shared_->server; }
const std::vector<CString>& ASConnection::moGetAddresses() const { return shared_->addresses; }
LONG ASConnection::miGetPort() const { return shared_->port; }

CString ASConnection::moGetVaultList() const {
    utility::CSingleLock lock(&shared_->lock);
    return shared_->vaultList;
}

unsigned ASConnection::mzdwThreadProc(void* parameter) {
    std::shared_ptr<Shared> shared;
    {
        auto* handed = static_cast<std::shared_ptr<Shared>*>(parameter);
        shared = std::move(*handed);
        delete handed;
    }
    Shared& s = *shared;
    if (s.addresses.empty()) return 0;
    CoInitialize(nullptr);
    s.connected = false;
    CString current;
    for (;;) {
        if (s.mbStopped()) break;
        HRESULT failure = S_OK;
        try {
            ServeOneLogOn(s, current);
        } catch (const _com_error& error) {
            failure = error.Error();
        } catch (const std::bad_alloc&) {
            failure = E_OUTOFMEMORY;
        } catch (const std::runtime_error&) {
            // The Blob's "Out of memory" for a request too large to hold.
            failure = E_OUTOFMEMORY;
        } catch (...) {
            failure = E_FAIL;
        }
        if (failure == S_OK) continue;
        // A link aborted by the stop fails its call; that is the stop request, not a failure.
        if (s.mbStopped()) failure = ARCHIVELINK_E_NO_COMMAND;
        if (failure != E_ABORT && s.announced) {
            g_Module.LogEvent(L"Disconnected from archive server %s on port %d.", s.server, s.port);
            s.announced = false;
            s.connected = false;
        }
        // A stop request ends at once, and a changed vault list logs on again at once.
        if (failure != ARCHIVELINK_E_NO_COMMAND && failure != E_ABORT)
            WaitForSingleObject(s.stopEvent, kPauseAfterFailure);
    }
    s.connected = false;
    CoUninitialize();
    return 0;
}
