/*
 * Delivers mails through the COM mail plug-in and retries a failed one on a new connection. mbInit
 * has to run first, because mbSend works with the plug-in object it stores, and `message` must be
 * filled before each send. The connection and its connect text are fetched at the first send and
 * stay in the object, so later mails reuse them. Failure codes of the plug-in become exceptions in
 * CheckPluginCall; mbInit and mbSend catch them and answer false.
 */
#include "dbserver/mailsender/mail_plugin_sender.h"

#include <climits>
#include <utility>

#include "dbserver/service/service_module.h"
#include "foundation/registry/registry.h"
#include "platform/com/bstr_t.h"
#include "platform/com/class_registry.h"
#include "platform/sync/system_time.h"

namespace {

constexpr DWORD kPauseBetweenAttempts = 200;

// Built on first use, so a creator can be installed whatever the order of static initialisation.
// An empty creator means the plug-in comes from COM.
MailPluginCreator& InstalledCreator() {
    static MailPluginCreator creator;
    return creator;
}

HRESULT CreatePlugin(MailPlugin** plugin) {
    if (const MailPluginCreator& creator = InstalledCreator()) return creator(plugin);
    return CoCreateInstance(CLSID_MailPlugin, nullptr, CLSCTX_ALL, IID_MailPlugin, reinterpret_cast<void**>(plugin));
}

// The attempts left, as the retry events print them (%d): a count beyond the int range would
// read as a negative number.
int AttemptsLeftText(uint64_t left) { return left > INT_MAX ? INT_MAX : static_cast<int>(left); }

}  // namespace

void SetMailPluginCreator(MailPluginCreator creator) { InstalledCreator() = std::move(creator); }

MailPluginSender::MailPluginSender() {
    Registry key;
    DWORD value = 0;
    if (key.mbOpen(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, KEY_QUERY_VALUE, 0) &&
        key.mbReadDword(L"RetriesAfterFailure", value))
        retriesAfterFailure = value;
}

// The plug-in goes last, after the objects obtained through it. SysFreeString accepts null, so a
// sender that never connected needs no check.
MailPluginSender::~MailPluginSender() {
    message.Release();
    connection.Release();
    plugin.Release();
    SysFreeString(connectText);
}

bool MailPluginSender::mbInit(const CString& server, const CString& database, const CString& user,
                              const CString& password) {
    CComPtr<MailPlugin> created;
    if (FAILED(CreatePlugin(&created)) || !created) return false;
    plugin = created;
    try {
        _bstr_t bsServer(server.GetString()), bsDatabase(database.GetString()), bsUser(user.GetString()),
            bsPassword(password.GetString());
        HRESULT hr = plugin->Init(bsServer, bsDatabase, bsUser, bsPassword);
        CheckPluginCall(hr, plugin.p);
        // CheckPluginCall throws for failure codes alone, so another success code such as S_FALSE
        // gets here and still counts as not initialised.
        return hr == S_OK;
    } catch (const _com_error&) {
        return false;
    }
}

void MailPluginSender::mvLogFailure() {
    BSTR text = nullptr;
    HRESULT hr = connection->GetLastError(&text);
    // Takes over the string without copying it, before the check below can throw, so the text is
    // freed on every path.
    _bstr_t owned(text, false);
    CheckPluginCall(hr, connection.p);
    if (hr == S_OK)
        g_Module.LogErrorTs(39, L"Send mail failed\nError:\n%s", owned);
    else
        g_Module.LogErrorTs(40, L"Send mail failed\n(Unknown error)");
}

bool MailPluginSender::mbSend() {
    try {
        // The throw lands in the catch below, so a sender without a plug-in logs an error and
        // returns false.
        if (!plugin) _com_issue_error(E_POINTER);
        // In 64 bits, so that the largest setting still gives its attempts and never none.
        const uint64_t attempts = static_cast<uint64_t>(retriesAfterFailure) + 1;
        // With a setting of 5 there are 6 attempts and `left` runs from 5 down to 0; the attempt
        // with 0 left reports the error instead of pausing.
        for (uint64_t attempt = 1; attempt <= attempts; ++attempt) {
            const uint64_t left = attempts - attempt;
            if (!connection) {
                CheckPluginCall(plugin->GetConnection(&connection), plugin.p);
                if (!connectText) CheckPluginCall(plugin->GetConnectText(&connectText), plugin.p);
                if (!connection) continue;
                if (connection->Connect(connectText) != S_OK) {
                    if (left == 0) {
                        // Must come before the release, since the error text is read from this
                        // connection.
                        mvLogFailure();
                        connection.Release();
                        return false;
                    }
                    g_Module.LogEvent(L"Failed to connect\nRetrying : %d\n", AttemptsLeftText(left));
                    connection.Release();
                    Sleep(kPauseBetweenAttempts);
                    continue;
                }
            }
            if (connection->Send(message) == S_OK) return true;
            if (left == 0) {
                // The connection stays: the next mail of the batch tries it first.
                mvLogFailure();
                return false;
            }
            g_Module.LogEvent(L"Failed to send mail\nRetrying : %d\n", AttemptsLeftText(left));
            // An empty pointer makes the next attempt fetch and connect a new connection; the
            // connect text is kept.
            connection.Release();
            Sleep(kPauseBetweenAttempts);
        }
        // Reached when the last attempt was given no connection object.
        return false;
    } catch (...) {
        g_Module.LogError(L"Unhandled exception in mbSend\n");
        return false;
    }
}
