#pragma once
// Persists the mails of one vault database that could not be sent, so that a later cycle can
// try them again. Only the main mail thread uses it; it takes no lock.
//
// Layout: one registry key per mail, <product key>\MailCache\<database>\<entry> under
// HKEY_CURRENT_USER (kProductKeyPath), with the values "Filename" (the body
// file's full path), "Email" (recipients), "Retries" (DWORD), "Retry Wait" (DWORD, minutes),
// "Last Run" (seconds since 1970-01-01 UTC in decimal, REG_SZ) and "Subject". The body lies in
// the file MailCache/MC<lower-case hex counter>.TMP of the per-user data folder (the form of
// mail_body_file.h); the entry is named by the file's title ("MC<counter>").
//
// Promises, so that no mail is lost or sent twice across a crash:
// - A new entry is written only after its body file is on disk whole (created exclusively and
//   synced), and its "Last Run" is written last; an entry without "Email", "Last Run" or
//   "Filename" is never loaded. A new entry's name is free both as a file and as a key.
// - A removal deletes the entry key (in one registry change) before its body file, so no
//   crash leaves an entry behind whose mail was already sent.
// - An update or a removal never creates a key.
//
// None of the calls returns a result: a key that cannot be opened or a file that cannot be
// written leaves the cache as it was, and nothing is logged. A database name or entry name
// that is empty or holds a '\' addresses no key and does nothing. The calls raise a
// _com_error (E_OUTOFMEMORY) only when memory runs out.
#include <vector>

#include "dbserver/vaultdb/vault_records.h"

class MailCache {
public:
    // A mail with an empty cacheKey gets a new entry and body file, with Retries = retries - 1
    // (never below 0) and the mail's retry wait; a body whose file would pass
    // kMaxMailBodyFileBytes (mail_body_file.h) is not kept. A mail with a cacheKey has only
    // "Last Run" (now) and "Retries" (retries - 1, never below 0) of its existing entry
    // renewed; a missing entry stays missing.
    static void mvStore(const wchar_t* database, const NotificationMail& mail);

    // Appends the due entries of `database` to `batch` (never clears it), in the registry's
    // order of entry names: each as a mail with all six members filled, cacheKey being the
    // entry's name. An entry is due when the whole minutes since its "Last Run" reach its
    // "Retry Wait", and also when its "Last Run" lies in the future (the wall clock was set
    // back), so no entry waits for ever. A missing body file gives an empty body; a body
    // file that exists but cannot be read whole leaves the entry for a later load. Creates
    // nothing.
    static void mvLoadDue(const wchar_t* database, std::vector<NotificationMail>& batch);

    // Deletes the entry named by mail.cacheKey, then its body file. An entry without a
    // "Filename" is deleted all the same.
    static void mvRemove(const wchar_t* database, const NotificationMail& mail);
};
