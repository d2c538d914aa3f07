#include "foundation/paths/normal_path.h"
#include "platform/core/secure_wipe.h"
#include "platform/core/winerror.h"
#include "suite/indexing/index_objects.h"
#include "suite/indexing/index_state.h"
#include "suite/indexing/logon_passwords.h"

namespace indexing {

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr wchar_t kCatalogGone[] = L"The catalog does not exist.";

// The text of an optional argument: a string, or nothing when it was left out.
HRESULT OptionalText(const VARIANT& value, std::wstring& text, bool& given) {
    given = false;
    text.clear();
    // Automation callers mark an omitted argument with VT_ERROR and DISP_E_PARAMNOTFOUND; a
    // VT_ERROR holding any other code is a type mismatch. An empty string still counts as given.
    if (value.vt == VT_EMPTY || value.vt == VT_NULL || (value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND))
        return S_OK;
    if (value.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    text = BstrText(value.bstrVal);
    given = true;
    return S_OK;
}

}  // namespace

// On success catalog points into the caller's state, so it must not be used after that state is
// gone or its catalog list changes. Failures are already reported here, which is why callers
// return the result as it is.
HRESULT CatalogObject::mhRead(IndexState& state, CatalogRecord*& catalog) {
    catalog = nullptr;
    std::wstring error;
    if (HRESULT hr = ReadState(state, error); FAILED(hr)) return ReportError(hr, error);
    catalog = state.mpoFindCatalog(name_);
    return catalog ? S_OK : ReportError(kNotFound, kCatalogGone);
}

HRESULT CatalogObject::AddScope(BSTR path, VARIANT_BOOL exclude, VARIANT logon, VARIANT password, IDispatch** scope) {
    if (scope) *scope = nullptr;
    const std::wstring scopePath = BstrText(path);
    if (!IsAbsoluteNormalPath(scopePath))
        return ReportError(E_INVALIDARG, L"The scope path must be an absolute path without \".\" or \"..\" components.");
    // A password past the bound is refused before any copy of it is made.
    if (password.vt == VT_BSTR) {
        std::wstring why;
        if (HRESULT hr = CheckLogonPasswordLength(SysStringLen(password.bstrVal), why); FAILED(hr))
            return ReportError(hr, why);
    }
    std::wstring logonName, logonPassword;
    // The text is made at its final size, so wiping it when the call ends leaves no copy.
    platform::WipeOnExit wipePassword(logonPassword);
    bool hasLogon = false, hasPassword = false;
    if (FAILED(OptionalText(logon, logonName, hasLogon)) || FAILED(OptionalText(password, logonPassword, hasPassword)))
        return ReportError(DISP_E_TYPEMISMATCH, L"The logon name and password must be texts.");
    const bool keepPassword = hasLogon && !logonName.empty() && hasPassword;
    std::wstring error;
    // The password is checked and kept under the state's lock, so that the scope and its
    // password come together or not at all.
    HRESULT kept = S_OK;
    HRESULT hr = UpdateState(
        [&](IndexState& state, std::wstring& why) {
            CatalogRecord* catalog = state.mpoFindCatalog(name_);
            if (!catalog) {
                why = kCatalogGone;
                return kNotFound;
            }
            if (FindScopeByPath(*catalog, scopePath)) {
                why = L"The catalog has a scope of this path already.";
                return kExists;
            }
            if (keepPassword) {
                if (HRESULT admitted = CheckLogonPassword(name_, scopePath, logonPassword.size(), why); FAILED(admitted))
                    return admitted;
            }
            catalog->scopes.push_back(ScopeRecord{scopePath, L"", exclude != VARIANT_FALSE, logonName});
            return S_OK;
        },
        error, [&] {
            if (keepPassword) kept = SetLogonPassword(name_, scopePath, logonPassword, error);
        });
    if (FAILED(hr)) return ReportError(hr, error);
    if (FAILED(kept)) return ReportError(kept, error);
    if (HRESULT handed = HandOut<ScopeObject>(scope, name_, scopePath); FAILED(handed))
        return ReportError(handed, L"Out of memory.");
    return S_OK;
}

HRESULT CatalogObject::GetScopeByPath(BSTR path, IDispatch** scope) {
    if (!scope) return E_POINTER;
    *scope = nullptr;
    IndexState state;
    CatalogRecord* catalog = nullptr;
    if (HRESULT hr = mhRead(state, catalog); FAILED(hr)) return hr;
    const ScopeRecord* found = FindScopeByPath(*catalog, BstrText(path));
    if (!found) return ReportError(kNotFound, L"The catalog has no scope of this path.");
    if (HRESULT hr = HandOut<ScopeObject>(scope, name_, found->path); FAILED(hr)) return ReportError(hr, L"Out of memory.");
    return S_OK;
}

HRESULT CatalogObject::GetScopeByAlias(BSTR alias, IDispatch** scope) {
    if (!scope) return E_POINTER;
    *scope = nullptr;
    IndexState state;
    CatalogRecord* catalog = nullptr;
    if (HRESULT hr = mhRead(state, catalog); FAILED(hr)) return hr;
    const ScopeRecord* found = FindScopeByAlias(*catalog, BstrText(alias));
    if (!found) return ReportError(kNotFound, L"The catalog has no scope of this alias.");
    // The object is tied to the scope's path, not to the alias used to find it, so a later change
    // of alias does not affect it.
    if (HRESULT hr = HandOut<ScopeObject>(scope, name_, found->path); FAILED(hr)) return ReportError(hr, L"Out of memory.");
    return S_OK;
}

HRESULT CatalogObject::FindFirstScope(VARIANT_BOOL* found) {
    if (!found) return E_POINTER;
    *found = VARIANT_FALSE;
    IndexState state;
    CatalogRecord* catalog = nullptr;
    if (HRESULT hr = mhRead(state, catalog); FAILED(hr)) return hr;
    enumerated_.clear();
    // Paths are kept rather than pointers, because the records belong to the local state and
    // vanish when this call returns.
    for (const ScopeRecord& scope : catalog->scopes) enumerated_.push_back(scope.path);
    position_ = 0;
    *found = enumerated_.empty() ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
}

HRESULT CatalogObject::FindNextScope(VARIANT_BOOL* found) {
    if (!found) return E_POINTER;
    // Stops at the end instead of running past it: with two scopes the position goes 0, 1, 2 and
    // stays at 2, and found is true only at 1.
    if (position_ < enumerated_.size()) ++position_;
    *found = position_ < enumerated_.size() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CatalogObject::GetScope(IDispatch** scope) {
    if (!scope) return E_POINTER;
    *scope = nullptr;
    // Covers an empty list as well as a finished walk. GetScope does not advance, so repeated
    // calls give the same scope until FindNextScope moves on.
    if (position_ >= enumerated_.size())
        return ReportError(HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), L"The scope enumeration has no scope here.");
    if (HRESULT hr = HandOut<ScopeObject>(scope, name_, enumerated_[position_]); FAILED(hr))
        return ReportError(hr, L"Out of memory.");
    return S_OK;
}

// Answered from the object itself, so it does not depend on the catalog still existing, unlike the
// location below.
HRESULT CatalogObject::get_CatalogName(BSTR* name) { return OutText(name_, name); }

HRESULT CatalogObject::get_CatalogLocation(BSTR* location) {
    IndexState state;
    CatalogRecord* catalog = nullptr;
    if (HRESULT hr = mhRead(state, catalog); FAILED(hr)) return hr;
    return OutText(catalog->location, location);
}

}  // namespace indexing
