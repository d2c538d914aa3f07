#pragma once
// A machine whose mail plug-in points at a test case's own SMTP sink: a private root (own
// registry and secrets), the sink, and the plug-in objects made the way the service makes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/privatedata/private_data.h"
#include "platform/com/bstr_t.h"
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "suite/mailplugin/mail_plugin.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/temp_root.h"

namespace mailfixture {

inline void SetString(const wchar_t* name, const std::wstring& value) {
    std::string bytes = platform::RegStringBytes(value);
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, name, REG_SZ, bytes.data(),
                          static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

inline void SetDword(const wchar_t* name, DWORD value) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, name, REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
}

inline std::wstring W(const std::string& utf8) { return platform::FromUtf8(utf8); }

template <class Interface>
CComPtr<Interface> Create(const CLSID& clsid) {
    CComPtr<Interface> object;
    EXPECT_EQ(MailPluginCreateInstance(clsid, uuidof<Interface>(), reinterpret_cast<void**>(&object)), S_OK);
    return object;
}

// The connection's failure text, "<none>" for S_FALSE.
inline std::wstring LastError(MailConnection* connection) {
    BSTR text = nullptr;
    HRESULT hr = connection->GetLastError(&text);
    _bstr_t owned(text, false);
    if (hr == S_FALSE) return L"<none>";
    EXPECT_EQ(hr, S_OK);
    return std::wstring(owned.view());
}

// One mail filled in the order the service fills it.
struct Mail {
    std::wstring recipients;
    std::wstring subject = L"Subject";
    std::wstring body = L"Body";
    std::wstring sender = L"VELTRANO_VLT@noreply.example";
    std::wstring senderName = L"VELTRANO VLT MailService";
};

inline HRESULT Fill(MailMessage* message, const Mail& mail) {
    HRESULT hr = S_OK;
    for (HRESULT step : {message->SetSender(_bstr_t(mail.sender.c_str()), _bstr_t(mail.senderName.c_str()), 1),
                         message->SetSubject(_bstr_t(mail.subject.c_str())),
                         message->SetBody(_bstr_t(mail.body.c_str())), message->PrepareRecipients(),
                         message->SetRecipients(_bstr_t(mail.recipients.c_str()), 0)})
        if (FAILED(step) && SUCCEEDED(hr)) hr = step;
    return hr;
}

class PluginTest : public ::testing::Test {
protected:
    // Points the registry at the sink and makes plug-in, connection and message.
    void Start(testsupport::SmtpSinkOptions options = {}) {
        sink_.emplace(std::move(options));
        SetString(L"Server", L"127.0.0.1");
        SetDword(L"Port", static_cast<DWORD>(sink_->port()));
        plugin_ = Create<MailPlugin>(CLSID_MailPlugin);
    }

    // Init, connection text, connection and message, as a batch begins.
    void Open() {
        ASSERT_EQ(plugin_->Init(_bstr_t(L"sql"), _bstr_t(L"Vault"), _bstr_t(L"sa"), _bstr_t(L"pw")), S_OK);
        BSTR text = nullptr;
        ASSERT_EQ(plugin_->GetConnectText(&text), S_OK);
        connectText_.Attach(text);
        ASSERT_EQ(plugin_->GetConnection(&connection_), S_OK);
        ASSERT_EQ(connection_->Connect(connectText_), S_OK) << platform::ToUtf8(LastError(connection_));
        ASSERT_EQ(plugin_->CreateMessage(&message_), S_OK);
    }

    HRESULT Send(const Mail& mail) {
        HRESULT hr = Fill(message_, mail);
        return FAILED(hr) ? hr : connection_->Send(message_);
    }

    testsupport::TempRoot root_;
    std::optional<testsupport::SmtpSink> sink_;
    CComPtr<MailPlugin> plugin_;
    _bstr_t connectText_;
    CComPtr<MailConnection> connection_;
    CComPtr<MailMessage> message_;
};

}  // namespace mailfixture
