#pragma once
// The mail plug-in: three COM classes that send mail over SMTP.
//
//   MailPlugin      reads the machine's SMTP settings (Init), hands out connections, messages
//                   and the connection text that describes the configured server.
//   MailConnection  one SMTP session: Connect opens it (connect, TLS, login), Send hands one
//                   message over on it, and a session stays open for the next Send, so one
//                   connection serves a whole batch of mails. It also answers
//                   IMailConnectionAbort, through which another thread ends its exchange.
//   MailMessage     one mail being filled; one object may serve a batch: PrepareRecipients
//                   clears the recipients of the previous mail, the other setters replace
//                   their value.
//
// Objects are made through MailPluginCreateInstance (or the class object of
// MailPluginGetClassObject) and freed by their last Release. Each object belongs to one
// thread at a time. No method throws. Methods of MailPlugin and MailMessage that fail set the
// thread's error info with a description (the objects answer ISupportErrorInfo), so a caller
// raises the failure with _com_issue_errorex(hr, object, iid). MailConnection::Connect and
// MailConnection::Send do not raise: their failure text is read with GetLastError.
//
// Settings: values of HKLM "Software\Veltrano\Applications\Stacklyn Enterprise\MailPlugins\SMTP"
//   Server          REG_SZ     host name, IPv4 or IPv6 address of the SMTP server (required)
//   Port            REG_DWORD  1 to 65535; missing or 0: 25, or 465 with Security "TLS"
//   Security        REG_SZ     "None" (default), "STARTTLS" (TLS required before anything else
//                              is sent) or "TLS" (TLS from the first byte); any case
//   User            REG_SZ     SMTP login; empty or missing: no login
//   PasswordSecret  REG_SZ     name of the private-data secret that holds the login's password
//                              (never the password itself); required with User
//   SenderAddress   REG_SZ     envelope sender and default From address
//   SenderName      REG_SZ     display name of the default From address
//   CaFile          REG_SZ     optional PEM file of the certificate authorities that TLS server
//                              certificates are checked against in place of the system's
// TLS always checks the server's certificate and name.
//
// Connection text (GetConnectText, Connect): seven fields separated by ':'
//     server : port : security : user : password secret name : sender address : sender name
// with port as a decimal number, security as "none", "starttls" or "tls". Inside a field '%'
// is written "%25" and ':' is written "%3A" (so a field never holds ':'); when reading, these
// two sequences are decoded and any other '%' stands for itself. A text with five or six
// fields leaves the sender fields empty; fewer than five or more than seven fields is
// malformed. The text holds no password. Connect sends the login's password only when the
// text's server, port, security, user and secret name are those configured in the registry,
// so a connection text that comes from elsewhere can never carry the password to another
// server.
//
// Recipients text (SetRecipients): addresses separated by ';' or ',' (blanks around them are
// ignored, empty entries skipped). An entry is an address, "<address>" or "Name <address>",
// where the name may be quoted ("Smith, John" <js@example.org>) so that separators inside
// quotes or angle brackets do not split.
//
// Message form: UTF-8, quoted-printable, line breaks as CR LF; text/html when the body begins
// (after blanks and line breaks) with "<html" in any case, else text/plain; headers Date (UTC),
// Message-ID, From, To, Cc, Subject (RFC 2047 encoded words when not plain ASCII), MIME-Version.
// Recipients, subject and sender names that hold CR or LF are refused (E_INVALIDARG).
//
// Bounds of one exchange: 10 s to connect, 30 s for each reply of the server, 30 s of a
// transfer that moves less than a byte a second, and a deadline for the whole call: 60 s for
// Connect, and for Send 60 s plus the time the message takes at 8 KiB/s
// (SmtpExchangeLimits in smtp_session.h).
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

// {8ADB2C82-FD1F-4CD5-A14D-7713C262A2C3}
inline constexpr CLSID CLSID_MailPlugin = {0x8ADB2C82, 0xFD1F, 0x4CD5, {0xA1, 0x4D, 0x77, 0x13, 0xC2, 0x62, 0xA2, 0xC3}};
// {330CCF64-BC1A-4BB6-92F2-F15B464ABA28}
inline constexpr IID IID_MailPlugin = {0x330CCF64, 0xBC1A, 0x4BB6, {0x92, 0xF2, 0xF1, 0x5B, 0x46, 0x4A, 0xBA, 0x28}};
// {79C9D4D8-0D7C-4F18-BC80-5DFB406D1738}
inline constexpr CLSID CLSID_MailConnection = {
    0x79C9D4D8, 0x0D7C, 0x4F18, {0xBC, 0x80, 0x5D, 0xFB, 0x40, 0x6D, 0x17, 0x38}};
// {FDC91CB3-32EB-48FC-8D33-CA56E8F6A326}
inline constexpr IID IID_MailConnection = {0xFDC91CB3, 0x32EB, 0x48FC, {0x8D, 0x33, 0xCA, 0x56, 0xE8, 0xF6, 0xA3, 0x26}};
// {C484BF7B-1566-4162-99DF-EBD2219D6F02}
inline constexpr CLSID CLSID_MailMessage = {0xC484BF7B, 0x1566, 0x4162, {0x99, 0xDF, 0xEB, 0xD2, 0x21, 0x9D, 0x6F, 0x02}};
// {6D841BB9-CBF9-4C68-AFBA-4A9D8BC2F815}
inline constexpr IID IID_MailMessage = {0x6D841BB9, 0xCBF9, 0x4C68, {0xAF, 0xBA, 0x4A, 0x9D, 0x8B, 0xC2, 0xF8, 0x15}};

// The registry key of the settings, below HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kMailPluginSmtpKeyPath[] =
    L"Software\\Veltrano\\Applications\\Stacklyn Enterprise\\MailPlugins\\SMTP";

// Kinds of SetRecipients.
inline constexpr LONG MAILPLUGIN_RECIPIENTS_TO = 0;
inline constexpr LONG MAILPLUGIN_RECIPIENTS_CC = 1;
inline constexpr LONG MAILPLUGIN_RECIPIENTS_BCC = 2;  // envelope only, no header
// The kind of SetSender: the mail's author (its From).
inline constexpr LONG MAILPLUGIN_SENDER_FROM = 1;

struct MailConnection;
struct MailMessage;

struct MailPlugin : IUnknown {
    // Reads and checks the SMTP settings. S_OK: the plug-in is ready; the database login is
    // not used (the settings are the machine's, not the vault's). Failure:
    // HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION) when Server is missing or a value is unusable.
    virtual HRESULT Init(BSTR server, BSTR database, BSTR user, BSTR password) = 0;
    virtual HRESULT Reserved4() = 0;  // E_NOTIMPL
    virtual HRESULT Reserved5() = 0;  // E_NOTIMPL
    // A new, unconnected connection (one reference, the caller's).
    virtual HRESULT GetConnection(MailConnection** connection) = 0;
    // A new, empty message (one reference, the caller's).
    virtual HRESULT CreateMessage(MailMessage** message) = 0;
    // The connection text of the settings Init read, as a new BSTR the caller frees.
    // E_UNEXPECTED before a successful Init.
    virtual HRESULT GetConnectText(BSTR* text) = 0;

protected:
    ~MailPlugin() = default;
};

struct MailConnection : IUnknown {
    virtual HRESULT Reserved3() = 0;  // E_NOTIMPL
    virtual HRESULT Reserved4() = 0;  // E_NOTIMPL
    // Opens the SMTP session the text describes (closing one that is open): connect, EHLO,
    // STARTTLS, login. S_OK when the server took all of it; otherwise a failure code, the
    // session stays closed and GetLastError tells why.
    virtual HRESULT Connect(BSTR connectText) = 0;
    // Hands the message over on the open session (a session the server closed meanwhile is
    // opened again). S_OK when the server accepted it for every recipient; otherwise a failure
    // code, nothing is sent to anyone, and GetLastError holds the server's reply. E_UNEXPECTED
    // when Connect has not succeeded, E_INVALIDARG for a message of another implementation.
    virtual HRESULT Send(MailMessage* message) = 0;
    virtual HRESULT Reserved7() = 0;  // E_NOTIMPL
    // S_OK and the text of the failure of the last Connect or Send (a new BSTR the caller
    // frees), or S_FALSE and null when that call succeeded or none was made. The text never
    // holds the connection text or a password.
    virtual HRESULT GetLastError(BSTR* text) = 0;

protected:
    ~MailConnection() = default;
};

// {57CD6282-88C9-42F7-BA0B-B2BA4BD1CFCD}
inline constexpr IID IID_IMailConnectionAbort = {
    0x57CD6282, 0x88C9, 0x42F7, {0xBA, 0x0B, 0xB2, 0xBA, 0x4B, 0xD1, 0xCF, 0xCD}};

// The connection's one call for another thread: the owner's stop. Abort may be called from
// any thread, also while the owner's thread is inside Connect or Send: that call ends within
// about a second with E_ABORT (the session closed; GetLastError says it was aborted), and
// every later Connect and Send fails with E_ABORT at once. S_OK always.
struct IMailConnectionAbort : IUnknown {
    virtual HRESULT Abort() = 0;

protected:
    ~IMailConnectionAbort() = default;
};

struct MailMessage : IUnknown {
    virtual HRESULT SetBody(BSTR body) = 0;
    // The From of the mail; an empty address leaves the connection's sender as the From.
    // kind must be MAILPLUGIN_SENDER_FROM. E_INVALIDARG for CR or LF in either text or an
    // address that SMTP cannot carry (blanks, '<', '>').
    virtual HRESULT SetSender(BSTR address, BSTR displayName, LONG kind) = 0;
    // Adds the recipients of the text (see above) as To, Cc or Bcc. E_INVALIDARG, adding none,
    // for CR or LF, a malformed entry or another kind.
    virtual HRESULT SetRecipients(BSTR recipients, LONG kind) = 0;
    // Removes every recipient, so that the next mail reaches its own recipients only.
    virtual HRESULT PrepareRecipients() = 0;
    // E_INVALIDARG for CR or LF.
    virtual HRESULT SetSubject(BSTR subject) = 0;

protected:
    ~MailMessage() = default;
};

template <>
struct InterfaceIid<MailPlugin> {
    static constexpr IID value = IID_MailPlugin;
};
template <>
struct InterfaceIid<MailConnection> {
    static constexpr IID value = IID_MailConnection;
};
template <>
struct InterfaceIid<MailMessage> {
    static constexpr IID value = IID_MailMessage;
};
template <>
struct InterfaceIid<IMailConnectionAbort> {
    static constexpr IID value = IID_IMailConnectionAbort;
};

// Makes a new object of class `clsid` and returns its interface `iid` (IUnknown, the class's
// own interface, IMailConnectionAbort of a connection, or ISupportErrorInfo) with one
// reference. CLASS_E_CLASSNOTAVAILABLE for
// another class, E_NOINTERFACE for another interface, E_POINTER, E_OUTOFMEMORY.
HRESULT MailPluginCreateInstance(REFCLSID clsid, REFIID iid, void** object);
// The class object (IClassFactory) of `clsid`, for a COM runtime that serves these classes.
HRESULT MailPluginGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object of the plug-in is alive and no class object is locked, else S_FALSE.
HRESULT MailPluginCanUnloadNow();
