#pragma once
// The parts of the test-mail command that need no mail plug-in or database: the fields of the
// mail settings text, the HTML body of the test mail, and the creation of the plug-in's
// objects.
#include <functional>
#include <string>

#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

// The subject of every test mail.
inline constexpr wchar_t kTestMailSubject[] = L"Enterprise Notification System Test";

// Splits the mail settings text at ':'. False when it has fewer than five fields; else the
// mail server is field 1 and, when there are exactly seven fields, the sender's address and
// display name are fields 6 and 7 (empty otherwise). "%3A" and "%25" inside these fields
// stand for ':' and '%', as the plug-in writes them.
bool SplitSmtpSettings(const CString& settings, CString& mailServer, CString& senderAddress, CString& senderName);

// The text with &, <, >, " and ' written as HTML character references.
std::wstring HtmlEscape(std::wstring_view text);

// The HTML body of the test mail. Every text passed in is escaped before it goes in; the
// service's own texts (ids 63 to 72 of section "TS") are not.
std::wstring BuildTestMailBody(bool sqlFailed, const CString& sqlAccount, const CString& userName,
                               const CString& userRemark, const CString& userMail, const CString& vaultName,
                               const CString& localMachine, const CString& mailServer, DWORD pollInterval,
                               const CString& language);

// The mail plug-in's classes, by their class texts.
inline constexpr wchar_t kMailConnectionClass[] = L"{79C9D4D8-0D7C-4F18-BC80-5DFB406D1738}";
inline constexpr wchar_t kMailMessageClass[] = L"{C484BF7B-1566-4162-99DF-EBD2219D6F02}";

// Makes an object of the mail plug-in's class `classText` through the class registry
// (in-process) and returns its interface `iid` with one reference for the caller.
using MailObjectCreator = std::function<HRESULT(REFCLSID clsid, REFIID iid, void** object)>;
HRESULT CreateMailObject(const wchar_t* classText, REFIID iid, void** object);
// Puts `creator` in place of the plug-in's own classes for later test mails of the process
// (an empty function puts them back). For tests; call it while no command runs.
void SetMailObjectCreator(MailObjectCreator creator);
