#pragma once
// A scripted mail plug-in for the sender's tests: it records what the sender asks of it and
// fails where the script says. Installed on a mail road while a ScopedFakePlugin lives.
#include <functional>
#include <string>
#include <vector>

#include "dbserver/mailsender/mail_road.h"
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

namespace fakeplugin {

struct FakeMail {
    std::wstring senderAddress;
    std::wstring senderName;
    std::wstring subject;
    std::wstring body;
    std::vector<std::wstring> recipients;  // one entry per SetRecipients since PrepareRecipients
};

struct Script {
    HRESULT create = S_OK;       // making the plug-in object
    HRESULT init = S_OK;         // MailPlugin::Init
    bool noConnection = false;   // GetConnection answers S_OK with no object
    bool noMessage = false;      // CreateMessage answers S_OK with no object
    int connectFailures = 0;     // the first n Connect calls fail; -1: every one
    // Whether Send hands this mail over; every mail by default.
    std::function<bool(const FakeMail&)> accept;
    bool errorText = true;       // GetLastError has a text (S_OK) or none (S_FALSE)
    std::function<void()> onSend;  // runs at every Send, before the answer
    std::function<void()> onConnect;  // runs at every Connect, before the answer

    // What happened.
    int creates = 0;
    int connections = 0;  // connection objects made
    int connects = 0;     // Connect calls
    std::vector<FakeMail> sendCalls;
    std::vector<FakeMail> accepted;
};

class ScopedFakePlugin {
public:
    ScopedFakePlugin(Script& script, MailRoad& road);
    ~ScopedFakePlugin();
    // The creator of the fake, for a sender made without a road.
    MailPluginCreator creator() const { return road_.createPlugin; }
    ScopedFakePlugin(const ScopedFakePlugin&) = delete;
    ScopedFakePlugin& operator=(const ScopedFakePlugin&) = delete;

private:
    MailRoad& road_;
};

}  // namespace fakeplugin
