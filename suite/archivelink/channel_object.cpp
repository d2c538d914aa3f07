#include "suite/archivelink/channel_object.h"

#include <cstring>
#include <new>
#include <string>

#include "foundation/header/header.h"
#include "foundation/header/operation_codes.h"
#include "foundation/socket/resolve_address.h"
#include "foundation/util/com_errors.h"
#include "platform/core/guid.h"
#include "platform/core/wformat.h"

namespace archivelink {

namespace {

constexpr HRESULT kInvalidData = hr_of(0x8007000D);   // HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
constexpr HRESULT kNotConnected = hr_of(0x80072749);  // HRESULT_FROM_WIN32(WSAENOTCONN)
constexpr HRESULT kTimedOut = hr_of(0x8007274C);      // HRESULT_FROM_WIN32(WSAETIMEDOUT)
constexpr LONG kNoCommandStatus = 1;

// Takes the length from the BSTR, so embedded NULs survive; a null BSTR counts as empty text.
std::wstring BstrText(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// The socket layer's receive time-out shares its code with "no command": a transport
// time-out must never read as an idle link, so it becomes the Windows Sockets time-out.
HRESULT TransportCode(HRESULT hr) { return hr == ARCHIVELINK_E_NO_COMMAND ? kTimedOut : hr; }

void SetErrorText(const std::wstring& description) {
    ReportComError(S_OK, IID_IArchiveServerChannel, L"ArchiveServerChannel", description.c_str());
}

}  // namespace

ChannelObject::ChannelObject() = default;

ChannelObject::~ChannelObject() { mvSetSocket(nullptr); }

void ChannelObject::mvSetSocket(std::unique_ptr<CWinSocket> socket) {
    std::unique_ptr<CWinSocket> old;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        old = std::move(socket_);
        socket_ = std::move(socket);
        if (socket_ && mbAborted()) socket_->mvAbort();
    }
    if (old) old->mvCloseQuietly();
}

HRESULT ChannelObject::Abort() {
    std::lock_guard<std::mutex> lock(socketLock_);
    aborted_.store(true, std::memory_order_release);
    if (socket_) socket_->mvAbort();
    return S_OK;
}

HRESULT ChannelObject::Aborted() {
    SetErrorText(platform::WFormat(L"Archive server %s on port %d: the link was stopped.", server_,
                                   static_cast<int>(port_)));
    return E_ABORT;
}

HRESULT ChannelObject::Fail(HRESULT hr, const std::wstring& cause) {
    mvSetSocket(nullptr);
    commandWaiting_ = false;
    if (mbAborted()) return Aborted();
    SetErrorText(platform::WFormat(L"Archive server %s on port %d: %s", server_, static_cast<int>(port_), cause));
    return hr;
}

HRESULT ChannelObject::NotLoggedOn() {
    if (mbAborted()) return Aborted();
    return Fail(kNotConnected, L"the link is not logged on.");
}

bool ChannelObject::Request(LONG operation, const std::wstring& text, LONG number, const GUID* id, const BYTE* body,
                            DWORD bodyLength, int answerTimeoutSeconds, LONG* status, HRESULT* failure) {
    try {
        CHeader header;
        header.mvSetOperation(operation);
        if (id) header.id = *id;
        else CoCreateGuid(&header.id);
        header.auxText1 = text.c_str();
        header.auxInt1 = number;
        {
            // The header's writes and the body share one send time-out.
            CSocketDeadlineScope sends(kTransferTimeoutSeconds * 1000);
            header.mvSendHeader(*socket_, kTransferTimeoutSeconds);
            if (bodyLength > 0) socket_->miWrite(body, static_cast<int>(bodyLength), kTransferTimeoutSeconds);
        }
        socket_->mvRead(status, sizeof(*status), answerTimeoutSeconds);
        return true;
    } catch (CWinSocketException* error) {
        std::wstring message = error->moGetMessage().GetString();
        HRESULT hr = TransportCode(error->mhGetError());
        delete error;
        *failure = Fail(hr, message);
    } catch (const std::exception&) {
        *failure = Fail(E_OUTOFMEMORY, L"out of memory.");
    }
    return false;
}

HRESULT ChannelObject::Connect(BSTR address, LONG port) {
    mvSetSocket(nullptr);
    commandWaiting_ = false;
    server_ = BstrText(address);
    port_ = port;
    if (mbAborted()) return Aborted();
    if (port < 0 || port > 65535) return Fail(E_INVALIDARG, L"the port is not a TCP port.");

    PADDRINFOW list = nullptr;
    int resolved = ResolveAddress(server_.c_str(), std::to_wstring(port).c_str(), &list);
    if (resolved != 0 || !list)
        return Fail(hr_of(0x80070000u | static_cast<uint32_t>(resolved & 0xFFFF)), L"the name cannot be resolved.");
    std::wstring lastCause = L"no address to connect to.";
    HRESULT lastCode = E_FAIL;
    bool connected = false;
    for (const ADDRINFOW* entry = list; entry && !connected; entry = entry->ai_next) {
        // In place before the connect, so that an abort reaches a connect under way.
        mvSetSocket(std::make_unique<CWinSocket>());
        try {
            socket_->mvCreate(entry, true);
            socket_->mvSetConnectTimeout(kConnectTimeoutSeconds);
            socket_->mvConnect(entry, false);
            connected = true;
        } catch (CWinSocketException* error) {
            lastCause = error->moGetMessage().GetString();
            lastCode = TransportCode(error->mhGetError());
            delete error;
            mvSetSocket(nullptr);
        }
    }
    FreeAddrInfoW(list);
    if (!connected) return Fail(lastCode, lastCause);

    LONG status = 0;
    HRESULT failure = S_OK;
    if (!Request(Op_SCLogin, L"TesmiraDbServer", 0, nullptr, nullptr, 0, kTransferTimeoutSeconds, &status, &failure))
        return failure;
    if (status < 0) return Fail(status, platform::WFormat(L"the log-on was refused (status 0x%08X).", status));
    return S_OK;
}

HRESULT ChannelObject::SetVaults(BSTR vaultList) {
    if (!socket_) return NotLoggedOn();
    LONG status = 0;
    HRESULT failure = S_OK;
    if (!Request(Op_SCAddVaultListeners, BstrText(vaultList), 0, nullptr, nullptr, 0, kTransferTimeoutSeconds, &status,
                 &failure))
        return failure;
    if (status < 0) return Fail(status, platform::WFormat(L"the vault list was refused (status 0x%08X).", status));
    return S_OK;
}

HRESULT ChannelObject::IsConnected() {
    if (!socket_ || mbAborted()) return S_FALSE;
    try {
        return socket_->mhIsDataAvailable(0) == WINSOCK_E_CLOSED_BY_PEER ? S_FALSE : S_OK;
    } catch (CWinSocketException* error) {
        delete error;
        return S_FALSE;
    }
}

HRESULT ChannelObject::GetCommand(SAFEARRAY** command) {
    if (!command) return E_POINTER;
    *command = nullptr;
    if (!socket_) return NotLoggedOn();
    commandWaiting_ = false;
    GUID id{};
    CoCreateGuid(&id);
    LONG status = 0;
    HRESULT failure = S_OK;
    const int answerTimeout = kTransferTimeoutSeconds + static_cast<int>(kCommandWaitMs / 1000);
    if (!Request(Op_SCGetDbServerCmd, std::wstring(), kCommandWaitMs, &id, nullptr, 0, answerTimeout, &status, &failure))
        return failure;
    if (status == kNoCommandStatus) return ARCHIVELINK_E_NO_COMMAND;
    if (status != 0) {
        return Fail(status < 0 ? static_cast<HRESULT>(status) : kInvalidData,
                    platform::WFormat(L"the command request was answered with status 0x%08X.", status));
    }
    DWORD length = 0;
    SAFEARRAY* array = nullptr;
    try {
        // The length and the bytes of a command share one time-out.
        CSocketDeadlineScope command(kTransferTimeoutSeconds * 1000);
        socket_->mvRead(&length, sizeof(length), kTransferTimeoutSeconds);
        if (length > kMaxCommandLength) {
            return Fail(kInvalidData, platform::WFormat(L"a command of %u bytes is over the limit of %u bytes.", length,
                                                        kMaxCommandLength));
        }
        array = SafeArrayCreateVector(VT_UI1, 0, length);
        if (!array) return Fail(E_OUTOFMEMORY, L"out of memory for a command.");
        void* data = nullptr;
        SafeArrayAccessData(array, &data);
        if (length > 0) socket_->mvRead(data, static_cast<int>(length), kTransferTimeoutSeconds);
        SafeArrayUnaccessData(array);
    } catch (CWinSocketException* error) {
        std::wstring message = error->moGetMessage().GetString();
        HRESULT hr = TransportCode(error->mhGetError());
        delete error;
        if (array) {
            SafeArrayUnaccessData(array);
            SafeArrayDestroy(array);
        }
        return Fail(hr, message);
    }
    commandWaiting_ = true;
    commandId_ = id;
    *command = array;
    return S_OK;
}

HRESULT ChannelObject::ReturnResult(SAFEARRAY* reply) {
    if (!socket_) return NotLoggedOn();
    if (!commandWaiting_) {
        SetErrorText(platform::WFormat(L"Archive server %s on port %d: no command waits for a reply.", server_,
                                       static_cast<int>(port_)));
        return E_UNEXPECTED;
    }
    VARTYPE type = VT_EMPTY;
    LONG lower = 0, upper = -1;
    if (!reply || FAILED(SafeArrayGetVartype(reply, &type)) || type != VT_UI1 ||
        FAILED(SafeArrayGetLBound(reply, 1, &lower)) || FAILED(SafeArrayGetUBound(reply, 1, &upper))) {
        SetErrorText(platform::WFormat(L"Archive server %s on port %d: the reply is not a byte array.", server_,
                                       static_cast<int>(port_)));
        return E_INVALIDARG;
    }
    // Bounds 0 to 4 give 5 bytes, and 0 to -1 give an empty reply. The 64-bit step keeps the
    // subtraction from overflowing.
    const DWORD length = static_cast<DWORD>(static_cast<int64_t>(upper) - lower + 1);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(reply, &data))) return E_INVALIDARG;
    LONG status = 0;
    HRESULT failure = S_OK;
    // Cleared before sending, so no command is answered twice. The argument checks above leave it
    // set, and the caller can try again with a proper array.
    commandWaiting_ = false;
    bool sent = Request(Op_SCReturnDbServerCmd, std::wstring(), static_cast<LONG>(length), &commandId_,
                        static_cast<const BYTE*>(data), length, kTransferTimeoutSeconds, &status, &failure);
    // Unlocks the caller's array before the outcome is examined, so it is released on failure too.
    SafeArrayUnaccessData(reply);
    if (!sent) return failure;
    if (status < 0) return Fail(status, platform::WFormat(L"the reply was refused (status 0x%08X).", status));
    return S_OK;
}

}  // namespace archivelink
