#include "informer/c_harker.h"

#include <new>
#include <optional>

#include "foundation/errlog/err_log.h"
#include "foundation/header/header.h"
#include "foundation/registry/notif_settings.h"
#include "informer/notification_connection.h"
#include "platform/core/guid.h"
#include "platform/core/wformat.h"
#include "platform/sync/system_time.h"

namespace {

constexpr int kReplyTimeoutSeconds = 60;
constexpr int kLoggedMessageLength = 250;

}  // namespace

CHarker::CHarker() { ReadNotifSettings(LogNotifInfo, MaxRetryCount, SendWaitTime, RecieveWaitTime); }

void CHarker::mvLogStep(const CString& text) {
    if (LogNotifInfo == 0) return;
    ErrLogRecordHeader header;
    GetLocalTime(&header.time);
    header.hr = S_OK;
    header.kind = kErrLogKindNote;
    ModuleErrLog().mbAppend(header, L"", text.GetString());
}

// The format must take seven numbers in the order day, month, year, hour, minute, second,
// millisecond. The setting is tested here as well as in mvLogStep, so nothing is formatted while
// logging is off.
void CHarker::mvLogTime(const wchar_t* format) {
    if (LogNotifInfo == 0) return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    mvLogStep(CString(platform::WFormat(format, now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond,
                                        now.wMilliseconds)));
}

HRESULT CHarker::SetCallLimit(ULONG milliseconds) {
    m_callLimitMs = milliseconds;
    return S_OK;
}

HRESULT CHarker::Advise(ServerInfo* poServerInfo, NotifInfo* poNotInfo) {
    if (!poServerInfo || !poNotInfo) return E_POINTER;
    // Every socket wait of this delivery, connects included, ends by the caller's bound.
    std::optional<CSocketDeadlineScope> bound;
    if (m_callLimitMs > 0) bound.emplace(static_cast<int64_t>(m_callLimitMs));
    // Nothing may leave the library as an exception: the caller is another module.
    // A socket left in the middle of an exchange is closed, so the next call starts afresh.
    try {
        return mhAdvise(*poServerInfo, *poNotInfo);
    } catch (const std::bad_alloc&) {
        m_sockets.mvCloseAll();
        return E_OUTOFMEMORY;
    } catch (...) {
        m_sockets.mvCloseAll();
        return E_UNEXPECTED;
    }
}

HRESULT CHarker::mhAdvise(const ServerInfo& serverInfo, const NotifInfo& notification) {
    const CString server(serverInfo.bsName ? serverInfo.bsName : L"");
    const CString vault(notification.bsVault ? notification.bsVault : L"");
    // At least one try, and the last one always decides the result: a MaxRetryCount of 0
    // must not turn a failed delivery into a success.
    const DWORD tries = MaxRetryCount == 0 ? 1 : MaxRetryCount;
    HRESULT result = S_OK;
    DWORD tried = 0;
    bool failed = false;
    do {
        ++tried;
        failed = false;
        CWinSocket* socket = nullptr;
        try {
            mvLogStep(CString(platform::WFormat(L"Server= %s : Try=%d :: WaitTime=%d, NumTrials=%d", server, tried,
                                                SendWaitTime, MaxRetryCount)));
            mvLogTime(L"Connecting= %02d-%02d-%04d %02d:%02d:%02d:%03d");
            socket = m_sockets.mpoGetSocket(server, serverInfo.lPort);
            mvLogTime(L"Connected= %02d-%02d-%04d %02d:%02d:%02d:%03d");

            mvLogStep(L"Sending Header");
            CHeader header;
            CoCreateGuid(&header.id);
            header.mvSetOperation(Op_BNAddEvent);
            header.mvSendHeader(*socket, static_cast<int>(SendWaitTime));

            mvLogStep(L"Reading Header");
            uint8_t statusBytes[4];
            socket->mvRead(statusBytes, sizeof(statusBytes), static_cast<int>(RecieveWaitTime));
            mvLogStep(L"Reading Done");
            int32_t status = static_cast<int32_t>(statusBytes[0] | statusBytes[1] << 8 | statusBytes[2] << 16 |
                                                  static_cast<uint32_t>(statusBytes[3]) << 24);
            if (status < 0) {
                auto* refused = new CWinSocketException(L"Server did not accept operation.", status);
                refused->mvSetWsaError(0);
                throw refused;
            }

            mvLogStep(L"Creating Notification");
            NotificationConnection connection(socket);
            connection.mvSetData(vault, notification.eType, notification.lParam1, notification.lParam2, 0);
            mvLogStep(L"Sending Notification");
            connection.mvSend(static_cast<int>(SendWaitTime));
            connection.mhRecv(kReplyTimeoutSeconds, false);
            result = connection.moRecord().lStatus;
            if (result >= 0) {
                mvLogStep(L"Send Notification Succeded!");
            } else {
                mvLogStep(L"Send Notification Failed!");
                failed = true;
            }
        } catch (CWinSocketException* e) {
            failed = true;
            // The entry stays in the map with a closed socket, so the next try connects again.
            if (socket) socket->mvCloseQuietly();
            mvLogTime(L"CWinSocketException @ %02d-%02d-%04d %02d:%02d:%02d:%03d");
            // A try cut by the caller's bound is the last one.
            if (tried >= tries || CSocketDeadlineScope::mbExpired()) {
                e->mvAddFunction(L"CHarker::Advise");
                result = e->mhGetError();
                wchar_t message[kLoggedMessageLength + 1];
                e->mbGetErrorMessage(message, kLoggedMessageLength + 1);
                ModuleErrLog().mvLog(message, result, e->mpoGetFunctions());
            }
            delete e;
        }
    } while (failed && tried < tries && !CSocketDeadlineScope::mbExpired());
    return result;
}
