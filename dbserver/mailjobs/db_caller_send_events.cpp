// DbCaller::mvSendEvents: hands every broadcast event of one vault database to every archive
// server not named in failedArcServers (exact names), server by server in row order, through
// one Harker object of the informer library made through the class registry. The first
// failure (the object cannot be made, or Advise fails) is one error event and ends this
// database's sending for the cycle; a server whose port TCP cannot have is one error event
// of its own and the others go on. With a budget, no delivery starts once it says so, each is
// cut at the limit it gives (through Harker's call limit), a receiver that stalled is left
// out for the rest of the cycle, and a stall already reported in its streak is silent.
#include "dbserver/mailjobs/db_caller.h"

#include "dbserver/broadcast/broadcast_budget.h"
#include "dbserver/service/service_module.h"
#include "dbserver/trace/trace_log.h"
#include "informer/harkline_lib.h"
#include "foundation/util/com_errors.h"
#include "platform/com/bstr_t.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/core/wformat.h"
#include "platform/sync/system_time.h"

namespace {

constexpr wchar_t kSendFailed[] = L"Reporting new brodcast events to archive server failed:\n%s\n%s\n%s";

void Check(HRESULT hr) {
    if (FAILED(hr)) _com_issue_error(hr);
}

// A port that TCP cannot have fails that server's delivery with a text of its own.
_com_error PortOutOfRange(const CString& server, LONG port) {
    std::wstring text = platform::WFormat(L"The port %d of archive server %s is out of range.", port, server);
    return _com_error(E_INVALIDARG, CreateErrorInfoWithDescription(text.c_str()));
}

// The creation's failure, with the class registry's text of it when there is one.
void CheckCreation(HRESULT hr) {
    if (SUCCEEDED(hr)) return;
    const std::wstring& text = platform::LastCreationFailure();
    ThrowComErrorWithDescription(hr, text.empty() ? nullptr : text.c_str());
}

void LogSendFailed(const _com_error& error) {
    const _bstr_t description = error.Description();
    const _bstr_t source = error.Source();
    const wchar_t* descriptionText = description.length() ? static_cast<const wchar_t*>(description) : nullptr;
    const wchar_t* sourceText = source.length() ? static_cast<const wchar_t*>(source) : nullptr;
    g_Module.LogErrorTs(51, kSendFailed, descriptionText, error.ErrorMessage(), sourceText);
}

// Frees a record's string however its delivery ends.
struct FreedString {
    BSTR& text;
    ~FreedString() {
        SysFreeString(text);
        text = nullptr;
    }
};

}  // namespace

void DbCaller::mvSendEvents(std::vector<BroadcastServerRow>& servers, std::vector<BroadcastEventRow>& events) {
    if (logNotifInfo && IsTraceOn()) Trace(L"Sending  Events\n");
    try {
        CComPtr<IHarker> harker;
        {
            // The class context names the server kinds too, so the object is made as IUnknown
            // and run before it is asked for its interface.
            CComPtr<IUnknown> unknown;
            CheckCreation(CoCreateInstance(CLSID_Harker, nullptr, 23, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
            Check(OleRun(unknown));
            Check(unknown.QueryInterface(&harker));
        }
        // A Harker that takes no call limit is bounded only between its deliveries.
        CComPtr<IHarkerCallLimit> limit;
        if (broadcastBudget) harker.QueryInterface(&limit);
        for (const BroadcastServerRow& server : servers) {
            if (failedArcServers.count(server.name) != 0) continue;
            if (broadcastBudget && broadcastBudget->mbSkipped(server.name)) continue;
            if (server.port < 1 || server.port > 65535) {
                // Only this server's delivery fails; the others still get their events.
                LogSendFailed(PortOutOfRange(server.name, server.port));
                continue;
            }
            ServerInfo serverInfo{SysAllocString(server.name.GetString()), server.port};
            FreedString serverName{serverInfo.bsName};
            if (!serverInfo.bsName) _com_issue_error(E_OUTOFMEMORY);
            for (const BroadcastEventRow& event : events) {
                if (logNotifInfo && IsTraceOn())
                    Trace(platform::WFormat(L"Send Events for Server %s\n", server.name));
                NotifInfo notification{SysAllocString(server.vaultName.GetString()),
                                       static_cast<NotifType>(event.eventType), event.param1, event.param2};
                FreedString vaultName{notification.bsVault};
                if (!notification.bsVault) _com_issue_error(E_OUTOFMEMORY);
                DWORD limitMs = 0;
                if (broadcastBudget) {
                    limitMs = broadcastBudget->mdwNextDeliveryLimit();
                    if (limitMs == 0) return;
                    if (limit) limit->SetCallLimit(limitMs);
                }
                const DWORD start = GetTickCount();
                HRESULT hr = harker->Advise(&serverInfo, &notification);
                // The vault's sending ends at its first failure either way; a stall already
                // reported in its streak ends it silently.
                if (broadcastBudget && !broadcastBudget->mbReportAfter(server.name, hr, GetTickCount() - start, limitMs) &&
                    FAILED(hr))
                    return;
                if (FAILED(hr)) _com_issue_errorex(hr, harker, IID_IHarker);
                if (logNotifInfo && IsTraceOn())
                    Trace(platform::WFormat(L"Send Events Done for Server %s\n", server.name));
            }
        }
    } catch (const _com_error& error) {
        LogSendFailed(error);
    }
}
