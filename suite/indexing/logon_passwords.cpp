/*
 * Keeps passwords in one map for the whole process, keyed by catalog and scope path, with one
 * mutex around every access to it. Scope objects hold no password themselves; they reach the map
 * by the same names they use for the state file. The map does not follow that file by itself, so
 * code that moves a scope or removes a catalog must call the matching function here.
 */
#include "suite/indexing/logon_passwords.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/core/casefold.h"
#include "platform/core/winerror.h"
#include "platform/core/wiping_string.h"

namespace indexing {

namespace {

using Key = std::pair<std::wstring, std::wstring>;  // upper-case catalog name, path

// Made at first use, like the map below, so neither depends on the order in which static objects
// are initialised.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

std::map<Key, platform::WipingWString>& Passwords() {
    static std::map<Key, platform::WipingWString> passwords;
    return passwords;
}

// The checks of CheckLogonPassword, with the lock held.
HRESULT Admits(const Key& key, size_t length, std::wstring& error) {
    // Takes no lock itself. The mutex is not recursive, so calling CheckLogonPassword from here
    // would lock it twice.
    if (HRESULT hr = CheckLogonPasswordLength(length, error); FAILED(hr)) return hr;
    // A full map still accepts a new password for a key it holds: with 4096 entries, replacing one
    // passes and adding another is refused.
    if (Passwords().size() >= kMaxLogonPasswords && Passwords().count(key) == 0) {
        error = L"The indexing service holds as many logon passwords as it keeps (" +
                std::to_wstring(kMaxLogonPasswords) + L").";
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace

HRESULT CheckLogonPasswordLength(size_t length, std::wstring& error) {
    if (length <= kMaxLogonPasswordLength) return S_OK;
    error = L"A logon password may hold at most " + std::to_wstring(kMaxLogonPasswordLength) + L" characters.";
    return E_INVALIDARG;
}

HRESULT CheckLogonPassword(const std::wstring& catalog, const std::wstring& path, size_t length,
                           std::wstring& error) {
    std::lock_guard<std::mutex> hold(Lock());
    return Admits({platform::UpperCase(catalog), path}, length, error);
}

// Check and store share one hold of the mutex, so no other thread can take the last free place
// between them.
HRESULT SetLogonPassword(const std::wstring& catalog, const std::wstring& path, std::wstring_view password,
                         std::wstring& error) {
    std::lock_guard<std::mutex> hold(Lock());
    // Upper case matches the state's catalog lookup, which ignores letter case; the path stays as
    // it is.
    Key key{platform::UpperCase(catalog), path};
    if (HRESULT hr = Admits(key, password.size(), error); FAILED(hr)) return hr;
    Passwords()[std::move(key)] = password;
    return S_OK;
}

void MoveLogonPassword(const std::wstring& catalog, const std::wstring& from, const std::wstring& to) {
    std::lock_guard<std::mutex> hold(Lock());
    auto found = Passwords().find({platform::UpperCase(catalog), from});
    // A scope without a password is normal, so there is nothing to move.
    if (found == Passwords().end()) return;
    // Taken out before the erase, which ends the old entry. Erasing before inserting also makes
    // from equal to to harmless: the entry is simply put back.
    platform::WipingWString password = std::move(found->second);
    Passwords().erase(found);
    Passwords()[{platform::UpperCase(catalog), to}] = std::move(password);
}

void ForgetLogonPasswords(const std::wstring& catalog) {
    std::lock_guard<std::mutex> hold(Lock());
    const std::wstring upper = platform::UpperCase(catalog);
    // erase returns the next entry, so the loop must not advance again after it.
    for (auto it = Passwords().begin(); it != Passwords().end();)
        it = it->first.first == upper ? Passwords().erase(it) : std::next(it);
}

bool HasLogonPassword(const std::wstring& catalog, const std::wstring& path) {
    std::lock_guard<std::mutex> hold(Lock());
    // Counts the entry and not its text, so an empty password that was set counts as held.
    return Passwords().count({platform::UpperCase(catalog), path}) != 0;
}

}  // namespace indexing
