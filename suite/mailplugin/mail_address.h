#pragma once
// Mail addresses as the plug-in takes them from its callers: the recipients text split into
// entries, and the check that an address can travel in an SMTP command. Pure functions.
#include <string>
#include <string_view>
#include <vector>

struct MailAddress {
    std::wstring name;     // display name, "" when none; quotes removed
    std::wstring address;  // the mailbox
};

// Appends the entries of a recipients text (form in mail_plugin.h) to `out`. False, with a
// description in `error` and nothing appended, when the text holds CR or LF or an entry is
// malformed (an open quote or '<' without its end, text after '>', an address that
// IsSendableAddress refuses).
bool ParseRecipients(std::wstring_view text, std::vector<MailAddress>& out, std::wstring& error);

// True for a non-empty address without blanks, control characters, '<', '>' or '"', which
// "MAIL FROM:<...>" and "RCPT TO:<...>" carry unchanged.
bool IsSendableAddress(std::wstring_view address);
