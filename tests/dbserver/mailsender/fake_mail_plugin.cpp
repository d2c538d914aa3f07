/*
 * Implements the scripted plug-in as COM objects that stand behind the real plug-in's interfaces.
 * The creator placed on the road makes a Plugin, which hands out Connection and Message objects.
 * Plugin and Connection hold a reference to the same Script, so settings changed by a test take
 * effect at the next call and the counts add up over all objects. A Message gathers its values in
 * a FakeMail, which Send copies into the script, so a message filled again later does not change
 * what was recorded.
 */
#include "tests/dbserver/mailsender/fake_mail_plugin.h"

#include "dbserver/mailsender/mail_plugin_sender.h"
#include "platform/com/bstr.h"
#include "platform/com/server/server_object.h"
#include "suite/mailplugin/mail_plugin.h"

namespace fakeplugin {

namespace {

// A null BSTR counts as an empty string in COM. The length comes from SysStringLen, so characters
// after an embedded zero are kept.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// A plain COM object of the fake, counted like every object of a server.
template <class Interface>
using Counted = platform::ServerObject<Interface>;

class Message final : public Counted<MailMessage> {
public:
    HRESULT SetBody(BSTR body) override { return mail.body = Text(body), S_OK; }
    HRESULT SetSender(BSTR address, BSTR name, LONG) override {
        mail.senderAddress = Text(address);
        mail.senderName = Text(name);
        return S_OK;
    }
    // Appends rather than replaces, so a sender that reuses the message without PrepareRecipients
    // shows up as extra entries.
    HRESULT SetRecipients(BSTR recipients, LONG) override { return mail.recipients.push_back(Text(recipients)), S_OK; }
    HRESULT PrepareRecipients() override { return mail.recipients.clear(), S_OK; }
    HRESULT SetSubject(BSTR subject) override { return mail.subject = Text(subject), S_OK; }

    FakeMail mail;
};

class Connection final : public Counted<MailConnection> {
public:
    explicit Connection(Script& script) : script_(script) {}
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Connect(BSTR) override {
        ++script_.connects;
        if (script_.onConnect) script_.onConnect();
        // The count is raised first and belongs to the script, not to this connection: with
        // connectFailures at 2, calls 1 and 2 fail and call 3 connects, even on a new connection
        // object.
        if (script_.connectFailures < 0 || script_.connects <= script_.connectFailures) return E_FAIL;
        connected_ = true;
        return S_OK;
    }
    HRESULT Send(MailMessage* message) override {
        if (!connected_ || !message) return E_UNEXPECTED;
        // The cast holds only for messages made by this fake's CreateMessage.
        const FakeMail& mail = static_cast<Message*>(message)->mail;
        script_.sendCalls.push_back(mail);
        if (script_.onSend) script_.onSend();
        if (script_.accept && !script_.accept(mail)) return E_FAIL;
        script_.accepted.push_back(mail);
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT GetLastError(BSTR* text) override {
        *text = script_.errorText ? SysAllocString(L"451 try again later") : nullptr;
        return script_.errorText ? S_OK : S_FALSE;
    }

private:
    Script& script_;
    bool connected_ = false;
};

class Plugin final : public Counted<MailPlugin> {
public:
    explicit Plugin(Script& script) : script_(script) {}
    HRESULT Init(BSTR, BSTR, BSTR, BSTR) override { return script_.init; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT GetConnection(MailConnection** connection) override {
        *connection = nullptr;
        if (script_.noConnection) return S_OK;
        ++script_.connections;
        *connection = new Connection(script_);
        return S_OK;
    }
    HRESULT CreateMessage(MailMessage** message) override {
        *message = script_.noMessage ? nullptr : new Message();
        return S_OK;
    }
    HRESULT GetConnectText(BSTR* text) override {
        *text = SysAllocString(L"fake:25:none::::");
        return S_OK;
    }

private:
    Script& script_;
};

}  // namespace

ScopedFakePlugin::ScopedFakePlugin(Script& script, MailRoad& road) : road_(road) {
    // The script is captured by reference and must outlive the creator and each object made from
    // it.
    road.createPlugin = [&script](MailPlugin** plugin) {
        ++script.creates;
        *plugin = nullptr;
        if (FAILED(script.create)) return script.create;
        *plugin = new Plugin(script);
        return S_OK;
    };
}

// Puts back the real creator, not whatever the road held before, so two fakes on one road must not
// be nested.
ScopedFakePlugin::~ScopedFakePlugin() { road_.createPlugin = CreateMailPlugin; }

}  // namespace fakeplugin
