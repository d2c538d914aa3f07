// Command 7: the SQL account check and one test mail through the mail plug-in.
#include <string_view>

#include "dbserver/cmdhandler/db_cmd_handler_guts.h"
#include "dbserver/cmdhandler/request_limits.h"
#include "dbserver/cmdhandler/test_mail.h"
#include "dbserver/mailsender/mail_plugin_sender.h"
#include "dbserver/service/service_module.h"
#include "dbserver/vaultdb/sql_server_connection.h"
#include "foundation/registry/mail_settings.h"
#include "foundation/strings/ts_text.h"
#include "platform/com/bstr_t.h"
#include "platform/com/com_ptr.h"
#include "suite/mailplugin/mail_plugin.h"

namespace {

_bstr_t Bstr(const CString& text) { return _bstr_t(std::wstring_view(text.GetString(), text.GetLength())); }

// The failure text of the last Connect or Send (text 39 with the plug-in's text, or 40), also
// written as an error event. A failing GetLastError is raised.
CString FailureText(MailConnection* connection) {
    // GetLastError hands over a string that the caller has to free, so owned takes it without a
    // copy (the false) before CheckPluginCall can raise; it is then freed on either path. A
    // success code other than S_OK counts as no text and gives text 40.
    BSTR text = nullptr;
    HRESULT hr = connection->GetLastError(&text);
    _bstr_t owned(text, false);
    CheckPluginCall(hr, connection);
    const CString failure = hr == S_OK ? CString(FormatTsText(39, L"Send mail failed\nError:\n%s", owned))
                                       : CString(GetTsText(40, L"Send mail failed\n(Unknown error)"));
    // The plug-in's text is an argument, never a format.
    g_Module.LogError(L"%s", failure);
    return failure;
}

}  // namespace

// Runs two checks and puts both outcomes in one reply text: a failed SQL check still lets the mail
// go out, and the mail's body is built with that result. A refused Connect or Send is told in the
// reply, whereas a failure raised while the message is being filled in leaves the handler before
// any reply is written.
void DbCmdHandlerGuts::mvHandleTestMail(Blob& request, Blob& output) {
    CString settingsText, recipient, sqlAccount, userName, userRemark, userMail, vaultName, localMachine;
    request >> settingsText >> recipient >> sqlAccount >> userName >> userRemark >> userMail >> vaultName >>
        localMachine;
    for (const CString* text :
         {&settingsText, &recipient, &sqlAccount, &userName, &userRemark, &userMail, &vaultName, &localMachine})
        CheckTextLength(*text, kMaxTestMailTextUnits, L"text of the test mail");
    // These stored settings supply the SQL login, the poll interval and the language; the mail
    // server and sender come from settingsText in the request.
    MailSettings settings;
    settings.mbRead();

    CString result;
    bool sqlFailed = false;
    {
        SqlServerConnection sql(sqlConnector_);
        CString detail;
        try {
            sqlFailed = !sql.mbVerfiyConnect(settings.Server, settings.User, settings.Password, &detail);
        } catch (const _com_error& error) {
            // A raised _com_error counts like a false return, so the mail is still tried; other
            // exception types leave the handler.
            sqlFailed = true;
            detail = error.ErrorMessage();
        }
        if (sqlFailed) {
            result = GetTsText(73, L"Could not connect to the SQL Server account.");
            if (!detail.IsEmpty()) result += L" " + detail;
        }
    }

    HRESULT sent = S_OK;
    CComPtr<MailConnection> connection;
    CComPtr<MailMessage> message;
    sent = CreateMailObject(kMailConnectionClass, IID_MailConnection, reinterpret_cast<void**>(&connection));
    // A success code with a null object becomes E_POINTER, which keeps the null pointer from being
    // called below.
    if (SUCCEEDED(sent) && !connection) sent = E_POINTER;
    if (SUCCEEDED(sent)) {
        sent = connection->Connect(Bstr(settingsText));
        // Compared with S_OK rather than tested with SUCCEEDED, so S_FALSE is a failure too, here
        // and after Send.
        if (sent != S_OK) {
            result = FailureText(connection);
        } else {
            sent = CreateMailObject(kMailMessageClass, IID_MailMessage, reinterpret_cast<void**>(&message));
            if (SUCCEEDED(sent) && !message) sent = E_POINTER;
            CString mailServer, senderAddress, senderName;
            // A settings text that names no mail server cannot give a test mail: that is
            // reported, not passed off as sent.
            if (SUCCEEDED(sent) && !SplitSmtpSettings(settingsText, mailServer, senderAddress, senderName))
                sent = E_INVALIDARG;
            if (SUCCEEDED(sent)) {
                CheckPluginCall(message->SetSender(Bstr(senderAddress), Bstr(senderName), MAILPLUGIN_SENDER_FROM),
                                message.p);
                CheckPluginCall(message->SetSubject(_bstr_t(kTestMailSubject)), message.p);
                const std::wstring body =
                    BuildTestMailBody(sqlFailed, sqlAccount, userName, userRemark, userMail, vaultName, localMachine,
                                      mailServer, settings.PollInterval, settings.Language);
                CheckPluginCall(message->SetBody(_bstr_t(std::wstring_view(body))), message.p);
                CheckPluginCall(message->PrepareRecipients(), message.p);
                CheckPluginCall(message->SetRecipients(Bstr(recipient), MAILPLUGIN_RECIPIENTS_TO), message.p);
                sent = connection->Send(message);
                if (sent != S_OK) result = FailureText(connection);
            }
        }
    }

    // With the SQL check failed and the mail sent, the reply is text 73, any detail, a line break
    // and text 76. With the SQL check passed and the mail object not created, result is still
    // empty, so text 74 stands alone.
    if (sent != S_OK) {
        if (!result.IsEmpty()) result += L"\n";
        result += GetTsText(74, L"Could not send test message.");
    } else if (result.IsEmpty()) {
        // With sent at S_OK only the SQL check could have filled result, so OK means that both
        // checks passed.
        result = L"OK";
    } else {
        result += L"\n";
        result += GetTsText(76, L"Test message has been sent.");
    }
    output << result;
}
