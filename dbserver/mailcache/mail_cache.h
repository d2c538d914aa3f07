#pragma once
// Persists the mails of one vault database that could not be sent, so that a later cycle can
// try them again, and journals every new mail before its first try, so that a crash from then
// on cannot lose it. Only the main mail thread uses it; it takes no lock.
//
// Layout: one registry key per mail, <product key>\MailCache\<database>\<entry> under
// HKEY_CURRENT_USER (kProductKeyPath), with the values "Filename" (the body
// file's full path), "Email" (recipients), "Retries" (DWORD), "Retry Wait" (DWORD, minutes),
// "Last Run" (seconds since 1970-01-01 UTC in decimal, REG_SZ) and "Subject". The body lies in
// the file MailCache/MC<lower-case hex counter>.TMP of the per-user data folder (the form of
// mail_body_file.h); the entry is named by the file's title ("MC<counter>").
//
// A journal entry (mvJournal) has the same layout and differs only in two values: "Retries"
// is the mail's own retry count, since no try has used one yet, and "Last Run" is "0", which
// means never tried: such an entry is due at once whatever its "Retry Wait". The first store
// after the try turns it into an ordinary entry (one retry less, "Last Run" the time of the
// try); a try that succeeds, or that fails with no retry left, removes it.
//
// Promises, so that no mail is lost or sent twice across a crash:
// - A new entry is written only after its body file is on disk whole (created exclusively and
//   synced), and its "Last Run" is written last; an entry without "Email", "Last Run" or
//   "Filename" is never loaded. A new entry's name is free both as a file and as a key.
// - A removal deletes the entry key (in one registry change) before its body file, so no
//   crash leaves an entry behind whose mail was already sent.
// - An update or a removal never creates a key.
//
// - An update writes "Last Run" before "Retries": a crash between the two leaves the mail
//   one retry more, never one less, and a renewed journal entry then waits like any other.
//
// None of the calls returns a result (mvJournal names its entry in the mail): a key that
// cannot be opened or a file that cannot be written leaves the cache as it was, and nothing
// is logged. A database name or entry name
// that is empty or holds a '\' addresses no key and does nothing. The calls raise a
// _com_error (E_OUTOFMEMORY) only when memory runs out.
#include <vector>

#include "dbserver/vaultdb/vault_records.h"

class MailCache {
public:
    // Writes a new mail (empty cacheKey) to the cache as a journal entry before it is tried,
    // in the same order and with the same crash safety as a new entry of mvStore (body file
    // first, "Last Run" last), and sets mail.cacheKey to the entry's name. When nothing could
    // be stored the cacheKey stays empty and the mail is the caller's alone. A mail that has
    // a cacheKey already is left as it is.
    static void mvJournal(const wchar_t* database, NotificationMail& mail);

    // A mail with an empty cacheKey gets a new entry and body file, with Retries = retries - 1
    // (never below 0) and the mail's retry wait; a body whose file would pass
    // kMaxMailBodyFileBytes (mail_body_file.h) is not kept. A mail with a cacheKey has only
    // "Last Run" (now) and "Retries" (retries - 1, never below 0) of its existing entry
    // renewed; a missing entry stays missing.
    static void mvStore(const wchar_t* database, const NotificationMail& mail);

    // Appends the due entries of `database` to `batch` (never clears it), in the registry's
    // order of entry names: each as a mail with all six members filled, cacheKey being the
    // entry's name. An entry is due when the whole minutes since its "Last Run" reach its
    // "Retry Wait", when its "Last Run" lies in the future (the wall clock was set back), so
    // no entry waits for ever, and when it is a journal entry ("Last Run" "0"). A missing
    // body file gives an empty body; a body file that exists but cannot be read whole leaves
    // the entry for a later load. Creates nothing.
    static void mvLoadDue(const wchar_t* database, std::vector<NotificationMail>& batch);

    // Deletes the entry named by mail.cacheKey, then its body file. An entry without a
    // "Filename" is deleted all the same.
    static void mvRemove(const wchar_t* database, const NotificationMail& mail);
};
