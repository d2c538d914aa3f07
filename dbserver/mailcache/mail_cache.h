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
// A journal entry (mbJournal) has the same layout and differs only in two values: "Retries"
// is the mail's own retry count, since no try has used one yet, and "Last Run" is "0", which
// means never tried: such an entry is due at once whatever its "Retry Wait". The first store
// after the try turns it into an ordinary entry (one retry less, "Last Run" the time of the
// try); a try that succeeds, or that fails with no retry left, removes it.
//
// Names: a new entry's name is free both as a body file and as an entry of every vault
// database (the bodies of all vaults share one folder), and the search for it starts after
// the last name this process gave in the folder, so it takes constant time however large the
// cache. A failure other than "not found" while checking a name fails the store, and so does
// a search that finds 2^20 names taken in a row.
//
// Promises, so that no mail is lost or sent twice across a crash:
// - New entries are written in one durable step: all their body files, then one sync of them,
//   then all entries in one registry transaction, then one flush. A crash leaves all of them
//   or none (at most body files that no entry names).
// - A removal deletes the entry key (in one registry change) before its body file, and the
//   body leaves the disk only after the removal is flushed, so no crash leaves an entry behind
//   whose mail was already sent, or one without its body.
// - An update changes "Last Run" and "Retries" in one registry change; it never creates a key.
//
// A key that cannot be opened or a file that cannot be written leaves the cache as it was,
// and nothing is logged. A database name or entry name that is empty or holds a '\'
// addresses no key and does nothing. The calls raise a _com_error (E_OUTOFMEMORY) only when
// memory runs out.
#include <cstddef>
#include <vector>

#include "dbserver/vaultdb/vault_records.h"

class MailCache {
public:
    // Writes every new mail of `mails` (empty cacheKey) to the cache as a journal entry, in
    // one durable step, before any of them is tried, and sets each one's cacheKey to its
    // entry's name. True when every new mail is kept (or there was none) except those whose
    // body would pass kMaxMailBodyFileBytes (mail_body_file.h), which keep an empty cacheKey;
    // false when nothing could be stored, and then no cacheKey was set. Mails that have a
    // cacheKey already are left as they are.
    static bool mbJournal(const wchar_t* database, std::vector<NotificationMail>& mails);

    // A mail with an empty cacheKey gets a new entry and body file, with Retries = retries - 1
    // (never below 0) and the mail's retry wait; a body whose file would pass
    // kMaxMailBodyFileBytes is not kept. A mail with a cacheKey has only "Last Run" (now) and
    // "Retries" (retries - 1, never below 0) of its existing entry renewed; a missing entry
    // stays missing.
    static void mvStore(const wchar_t* database, const NotificationMail& mail);
    // As mvStore; true when the mail's entry was written.
    static bool mbStore(const wchar_t* database, const NotificationMail& mail);

    // Appends the due entries of `database` to `batch` (never clears it), oldest "Last Run"
    // first (a journal entry before all others), each as a mail with all six members filled,
    // cacheKey being the entry's name; at most `maxMails` of them, and no more once their
    // bodies pass `maxBodyBytes` (UTF-16 bytes; the first one always loads), so a cycle holds
    // only what it can send and the rest waits for later cycles. An entry is due when the
    // whole minutes since its "Last Run" reach its "Retry Wait", when its "Last Run" lies in
    // the future (the wall clock was set back), so no entry waits for ever, and when it is a
    // journal entry ("Last Run" "0"). A missing body file gives an empty body; a body file
    // that exists but cannot be read whole leaves the entry for a later load. Creates nothing.
    static void mvLoadDue(const wchar_t* database, std::vector<NotificationMail>& batch, size_t maxMails,
                          size_t maxBodyBytes);
    // Every due entry.
    static void mvLoadDue(const wchar_t* database, std::vector<NotificationMail>& batch);

    // Deletes the entry named by mail.cacheKey, then (once the deletion is flushed) its body
    // file. An entry without a "Filename" is deleted all the same.
    static void mvRemove(const wchar_t* database, const NotificationMail& mail);
    // As above, for many removals in a row: the body file's path goes to `bodies`, and
    // mvDeleteBodies deletes them all after one flush.
    static void mvRemove(const wchar_t* database, const NotificationMail& mail, std::vector<CString>& bodies);
    // As above; true when the entry is gone (deleted now, or not there), false when it stays.
    static bool mbRemove(const wchar_t* database, const NotificationMail& mail, std::vector<CString>& bodies);
    static void mvDeleteBodies(const wchar_t* database, std::vector<CString>& bodies);

    // Deletes the body files of the cache folder that no entry of any vault names (neither by
    // its own name nor by its "Filename"): what a crash left between a journal's bodies and
    // its entries, or between an entry's removal and its body's. Only files named as the cache
    // names them ("MC" + lower-case hex + ".TMP") are touched, and nothing at all when the
    // folder or any key cannot be read whole. Call it only where no store is under way (the
    // main mail thread, before a batch). The number of files deleted.
    static size_t mnRemoveUnnamedBodies();
};
