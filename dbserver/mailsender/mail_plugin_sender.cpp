/*
 * Runs the attempts to send a mail through the plug-in's COM objects and turns their outcome into
 * a bool and log entries. mbInit has to succeed before mbSend, and the caller fills the message
 * before each send. One attempt is one pass of the loop in mbSend: it connects if no connection is
 * held, then sends, and a failure at either step uses it up. Plug-in calls that go through
 * CheckPluginCall throw on a failure code; mbInit and mbSend catch that and return false.
 */
#include "dbserver/mailsender/mail_plugin_sender.h"

#include <climits>
#include <utility>

#include "dbserver/service/service_module.h"
#include "foundation/registry/registry.h"
#include "foundation/strings/ts_text.h"
#include "platform/com/bstr_t.h"
#include "platform/core/wformat.h"
#include "platform/sync/system_time.h"

namespace {

constexpr DWORD kPauseBetweenAttempts = 200;

// The attempts left, as the retry events print them (%d): a count beyond the int range would
// read as a negative number.
int AttemptsLeftText(uint64_t left) { return left > INT_MAX ? INT_MAX : static_cast<int>(left); }

}  // namespace

MailPluginSender::MailPluginSender(MailPluginCreator creator, FailureStreak* streak, MailSendAbort* abort)
    : creator_(creator ? std::move(creator) : MailPluginCreator(CreateMailPlugin)), streak_(streak), abort_(abort) {
    Registry key;
    DWORD value = 0;
    if (key.mbOpen(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, KEY_QUERY_VALUE, 0) &&
        key.mbReadDword(L"RetriesAfterFailure", value))
        retriesAfterFailure = value;
}

MailPluginSender::~MailPluginSender() {
    // Makes the abort object drop its reference first, so that a stop on another thread can no
    // longer reach the connection while it is released.
    if (abort_) abort_->mvOffer(nullptr);
    message.Release();
    connection.Release();
    plugin.Release();
    SysFreeString(connectText);
}

bool MailPluginSender::mbInit(const CString& server, const CString& database, const CString& user,
                              const CString& password, std::wstring* failure) {
    CComPtr<MailPlugin> created;
    const HRESULT made = creator_(&created);
    if (FAILED(made) || !created) {
        if (failure) *failure = std::wstring(_com_error(FAILED(made) ? made : E_NOINTERFACE).ErrorMessage());
        return false;
    }
    plugin = created;
    try {
        _bstr_t bsServer(server.GetString()), bsDatabase(database.GetString()), bsUser(user.GetString()),
            bsPassword(password.GetString());
        HRESULT hr = plugin->Init(bsServer, bsDatabase, bsUser, bsPassword);
        CheckPluginCall(hr, plugin.p);
        // Failure codes have already thrown; what is left here is a success code other than S_OK,
        // such as S_FALSE, which also counts as not initialised.
        if (hr != S_OK && failure) *failure = std::wstring(_com_error(hr).ErrorMessage());
        return hr == S_OK;
    } catch (const _com_error& error) {
        if (failure) {
            const _bstr_t description = error.Description();
            *failure = description.length() ? std::wstring(description.view()) : std::wstring(error.ErrorMessage());
        }
        return false;
    }
}

void MailPluginSender::mvReportEvent(const std::wstring& text) {
    // The prefix keeps events and errors apart in the one set of reported texts. The retry count
    // is part of the text, so "Retrying : 5" and "Retrying : 4" are each written once per streak.
    if (!streak_ || streak_->mbFirst(L"I" + text)) g_Module.LogEvent(L"%s", text.c_str());
}

void MailPluginSender::mvReportError(const std::wstring& text) {
    if (!streak_ || streak_->mbFirst(L"E" + text)) g_Module.LogError(L"%s", text.c_str());
}

void MailPluginSender::mvLogFailure() {
    BSTR text = nullptr;
    HRESULT hr = connection->GetLastError(&text);
    // Takes over the string without copying it, and before the check, so that it is freed even
    // when the check throws.
    _bstr_t owned(text, false);
    CheckPluginCall(hr, connection.p);
    if (hr == S_OK)
        mvReportError(FormatTsText(39, L"Send mail failed\nError:\n%s", std::wstring(owned.view())));
    else
        mvReportError(FormatTsText(40, L"Send mail failed\n(Unknown error)"));
}

bool MailPluginSender::mbSend(const std::function<bool()>& mayRetry) {
    aborted_ = false;
    try {
        if (!plugin) _com_issue_error(E_POINTER);
        if (mbAbortAsked()) {
            aborted_ = true;
            return false;
        }
        // In 64 bits, so that the largest setting still gives its attempts and never none.
        const uint64_t attempts = static_cast<uint64_t>(retriesAfterFailure) + 1;
        bool stopped = false;
        // With 5 retries there are 6 attempts: the first has 5 left and the sixth 0, so a failure
        // of the sixth is logged as an error and ends the send.
        for (uint64_t attempt = 1; attempt <= attempts; ++attempt) {
            if (attempt > 1 && mayRetry && !mayRetry()) stopped = true;
            const uint64_t left = stopped ? 0 : attempts - attempt;
            if (!connection) {
                CheckPluginCall(plugin->GetConnection(&connection), plugin.p);
                if (!connectText) CheckPluginCall(plugin->GetConnectText(&connectText), plugin.p);
                // No object despite a success code: this uses up an attempt without an event or a
                // pause.
                if (!connection) {
                    if (stopped) return false;
                    continue;
                }
                if (abort_) abort_->mvOffer(connection);
                if (connection->Connect(connectText) != S_OK) {
                    // Ended by the stop, or failed while it came: not a try of this mail.
                    if (mbAbortAsked()) {
                        aborted_ = true;
                        return false;
                    }
                    // The error text is read from the connection, so it has to be logged before
                    // the release.
                    if (left == 0) {
                        mvLogFailure();
                        connection.Release();
                        return false;
                    }
                    mvReportEvent(platform::WFormat(L"Failed to connect\nRetrying : %d\n", AttemptsLeftText(left)));
                    connection.Release();
                    Sleep(kPauseBetweenAttempts);
                    continue;
                }
            }
            if (connection->Send(message) == S_OK) {
                if (streak_) streak_->mvEnd();
                return true;
            }
            if (mbAbortAsked()) {
                aborted_ = true;
                return false;
            }
            if (left == 0) {
                // The connection stays: the next mail of the batch tries it first.
                mvLogFailure();
                return false;
            }
            mvReportEvent(platform::WFormat(L"Failed to send mail\nRetrying : %d\n", AttemptsLeftText(left)));
            // Dropped so that the next attempt fetches and connects a new one instead of reusing
            // the connection that failed.
            connection.Release();
            Sleep(kPauseBetweenAttempts);
        }
        return false;
    } catch (...) {
        mvReportError(L"Unhandled exception in mbSend\n");
        return false;
    }
}
