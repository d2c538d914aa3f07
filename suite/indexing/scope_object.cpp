/*
 * Implements one scope as a catalog name and a path, looked up anew in the state at each call.
 * Getters go through mhRead, which takes a snapshot and sets the error info itself. Setters go
 * through ChangeScope, whose callback checks and edits the record under the state's lock, and they
 * report the error afterwards. Passwords lie outside the state file, so SetLogonInfo and put_Path
 * bring them into line once the file is written.
 */
#include "foundation/paths/normal_path.h"
#include "platform/core/casefold.h"
#include "platform/core/winerror.h"
#include "suite/indexing/index_objects.h"
#include "suite/indexing/index_state.h"
#include "suite/indexing/logon_passwords.h"

namespace indexing {

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

// Runs `change` on this scope's record under the state's lock, and `written` once it is saved.
template <class Change>
HRESULT ChangeScope(const std::wstring& catalogName, const std::wstring& path, Change change, std::wstring& error,
                    const std::function<void()>& written = nullptr) {
    // Catalog and scope are looked up inside the callback, on the state just read under the lock.
    // The references given to change end with this call and must not be kept.
    return UpdateState(
        [&](IndexState& state, std::wstring& why) -> HRESULT {
            CatalogRecord* catalog = state.mpoFindCatalog(catalogName);
            ScopeRecord* scope = catalog ? FindScopeByPath(*catalog, path) : nullptr;
            if (!scope) {
                why = L"The scope does not exist.";
                return kNotFound;
            }
            return change(*catalog, *scope, why);
        },
        error, written);
}

}  // namespace

// Copies the record, because the state it was found in ends with this method. On failure out is
// unchanged and the error info is set, so callers just pass the result on.
HRESULT ScopeObject::mhRead(ScopeRecord& out) {
    IndexState state;
    std::wstring error;
    if (HRESULT hr = ReadState(state, error); FAILED(hr)) return ReportError(hr, error);
    CatalogRecord* catalog = state.mpoFindCatalog(catalog_);
    const ScopeRecord* scope = catalog ? FindScopeByPath(*catalog, path_) : nullptr;
    if (!scope) return ReportError(kNotFound, L"The scope does not exist.");
    out = *scope;
    return S_OK;
}

HRESULT ScopeObject::SetLogonInfo(BSTR logon, BSTR password) {
    const std::wstring logonName = BstrText(logon);
    // A view of the caller's BSTR, so no further copy of the password is made here that would have
    // to be wiped. A null password has length 0 and is stored as an empty one.
    const std::wstring_view secret(password ? password : L"", SysStringLen(password));
    std::wstring error;
    // The password is checked and kept under the state's lock: a refused one leaves the logon
    // name and the password held before as they were.
    HRESULT kept = S_OK;
    HRESULT hr = ChangeScope(
        catalog_, path_,
        [&](CatalogRecord&, ScopeRecord& scope, std::wstring& why) {
            // Tested before the logon name changes: a failure here makes UpdateState return
            // without writing.
            if (HRESULT admitted = CheckLogonPassword(catalog_, path_, secret.size(), why); FAILED(admitted))
                return admitted;
            scope.logon = logonName;
            return S_OK;
        },
        error, [&] { kept = SetLogonPassword(catalog_, path_, secret, error); });
    if (FAILED(hr)) return ReportError(hr, error);
    return FAILED(kept) ? ReportError(kept, error) : S_OK;
}

HRESULT ScopeObject::get_Path(BSTR* path) {
    ScopeRecord scope;
    // Reads the state although path_ is known, so that a removed scope gives the not-found error
    // instead of its old path.
    if (HRESULT hr = mhRead(scope); FAILED(hr)) return hr;
    return OutText(scope.path, path);
}

HRESULT ScopeObject::put_Path(BSTR path) {
    const std::wstring newPath = BstrText(path);
    if (!IsAbsoluteNormalPath(newPath))
        return ReportError(E_INVALIDARG, L"The scope path must be an absolute path without \".\" or \"..\" components.");
    std::wstring error;
    HRESULT hr = ChangeScope(
        catalog_, path_,
        [&](CatalogRecord& catalog, ScopeRecord& scope, std::wstring& why) {
            // Setting the path the scope already has is allowed; without the first test the scope
            // would find itself and be refused.
            if (newPath != scope.path && FindScopeByPath(catalog, newPath)) {
                why = L"The catalog has a scope of this path already.";
                return kExists;
            }
            scope.path = newPath;
            return S_OK;
        },
        error);
    if (FAILED(hr)) return ReportError(hr, error);
    // Needs the old path_ as the source key, so it comes before the assignment below.
    MoveLogonPassword(catalog_, path_, newPath);
    // The path is this object's key to its record and follows the saved change; after a failure it
    // still names the old one. Another object made for the old path no longer finds the scope.
    path_ = newPath;
    return S_OK;
}

HRESULT ScopeObject::get_Alias(BSTR* alias) {
    ScopeRecord scope;
    if (HRESULT hr = mhRead(scope); FAILED(hr)) return hr;
    return OutText(scope.alias, alias);
}

HRESULT ScopeObject::put_Alias(BSTR alias) {
    const std::wstring newAlias = BstrText(alias);
    std::wstring error;
    HRESULT hr = ChangeScope(
        catalog_, path_,
        [&](CatalogRecord& catalog, ScopeRecord& scope, std::wstring& why) {
            const ScopeRecord* other = FindScopeByAlias(catalog, newAlias);
            // The scope may match itself, as when "Docs" becomes "docs", so only a different
            // record counts as a conflict. Both pointers lead into the same scopes vector, so
            // comparing addresses is enough. An empty alias matches nothing, so several scopes may
            // have none.
            if (other && other != &scope) {
                why = L"Another scope of the catalog has this alias.";
                return kExists;
            }
            scope.alias = newAlias;
            return S_OK;
        },
        error);
    return FAILED(hr) ? ReportError(hr, error) : S_OK;
}

HRESULT ScopeObject::get_Logon(BSTR* logon) {
    ScopeRecord scope;
    if (HRESULT hr = mhRead(scope); FAILED(hr)) return hr;
    return OutText(scope.logon, logon);
}

HRESULT ScopeObject::get_ExcludeScope(VARIANT_BOOL* exclude) {
    // Checked here because the value is stored directly below; the text getters leave a null
    // pointer to OutText.
    if (!exclude) return E_POINTER;
    ScopeRecord scope;
    if (HRESULT hr = mhRead(scope); FAILED(hr)) return hr;
    *exclude = scope.exclude ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

}  // namespace indexing
