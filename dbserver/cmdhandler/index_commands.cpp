// Commands 1 to 4 and 6: catalogs and scopes of the indexing service.
#include <string_view>

#include "dbserver/cmdhandler/db_cmd_handler_guts.h"
#include "dbserver/cmdhandler/index_admin_access.h"
#include "dbserver/cmdhandler/request_limits.h"
#include "foundation/paths/normal_path.h"
#include "foundation/registry/product.h"
#include "platform/atl/wiping_cstring.h"
#include "platform/com/bstr_t.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/core/wformat.h"

namespace {

// This is 0x80070490, the one failure that mvHandleRemoveIndexCatalog accepts as an outcome.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr wchar_t kBadCatalogName[] =
    L"The catalog name may not hold '/', '\\' or a NUL character, nor be \".\" or \"..\".";

_bstr_t Bstr(const CString& text) { return _bstr_t(std::wstring_view(text.GetString(), text.GetLength())); }

// A failed call of an indexing object is raised with the error info the object left.
template <class Interface>
void Check(HRESULT hr, Interface* object) {
    // A success code such as S_FALSE passes. The call written as the first argument has already
    // run here, so the error info read from the object is the one that call left.
    if (FAILED(hr)) _com_issue_errorex(hr, object, uuidof<Interface>());
}

// A call whose result is not looked at leaves no error info behind for a later report.
void Ignore(HRESULT) { SetErrorInfo(0, nullptr); }

// The interface of a catalog or scope object handed out as IDispatch; E_POINTER for none.
template <class Interface>
CComPtr<Interface> As(IDispatch* object) {
    if (!object) _com_issue_error(E_POINTER);
    CComPtr<Interface> typed;
    HRESULT hr = object->QueryInterface(uuidof<Interface>(), reinterpret_cast<void**>(&typed));
    if (FAILED(hr)) _com_issue_error(hr);
    // A query that reports success without a pointer counts as a failure, so callers use the
    // result without testing it.
    if (!typed) _com_issue_error(E_POINTER);
    return typed;
}

CString Text(BSTR owned) {
    // False attaches the BSTR without copying it, so it is freed when this function returns and
    // the caller must not free it again.
    _bstr_t text(owned, false);
    return CString(text.view());
}

void CheckCatalogName(const CString& catalog) {
    // The name can become the last folder of the default index path, where a separator or a dot
    // name would lead to a different folder.
    if (!IsPlainCatalogName(catalog)) RaiseIfFailed(E_INVALIDARG, kBadCatalogName);
}

void CheckMachine(const CString& machine) { CheckTextLength(machine, kMaxMachineNameUnits, L"machine name"); }

void CheckCatalogLength(const CString& catalog) { CheckTextLength(catalog, kMaxCatalogNameUnits, L"catalog name"); }

void CheckPath(const CString& path, const wchar_t* what) {
    CheckTextLength(path, kMaxIndexPathUnits, what);
    if (!IsAbsoluteNormalPath(std::wstring_view(path.GetString(), path.GetLength())))
        RaiseIfFailed(E_INVALIDARG,
                      platform::WFormat(L"The %s must be an absolute path without \".\" or \"..\" components.", what)
                          .c_str());
}

}  // namespace

CComPtr<IAdminIndexServer> DbCmdHandlerGuts::mpoContact(const CString& machine) {
    const CString target = machine.IsEmpty() ? host_ : machine;
    CComPtr<IAdminIndexServer> admin = CreateIndexAdmin();
    // With neither a requested machine nor a host, no name is set and the object keeps the machine
    // it starts with.
    if (!target.IsEmpty()) {
        HRESULT hr = admin->put_MachineName(Bstr(target));
        // The object's own error info is dropped here because the text below takes its place; hr
        // still holds the code to raise.
        Ignore(hr);
        RaiseIfFailed(hr, platform::WFormat(L"The %s Database Server failed to contact %s.",
                                            GetProductDisplayName(kDefaultProductDisplayName), target)
                              .c_str());
    }
    return admin;
}

void DbCmdHandlerGuts::mvHandleAddIndexCatalog(Blob& request, Blob&) {
    CString machine, catalog, location;
    request >> machine >> catalog >> location;
    if (catalog.IsEmpty())
        RaiseIfFailed(E_INVALIDARG, L"No catalog name specified in call to DbCmdHandlerGuts::mvHandleAddIndexCatalog.");
    CheckMachine(machine);
    CheckCatalogLength(catalog);
    CheckCatalogName(catalog);
    if (location.IsEmpty()) location = GetDefaultIndexPath(catalog);
    else CheckPath(location, L"catalog location");
    CComPtr<IAdminIndexServer> admin = mpoContact(machine);
    CComPtr<IDispatch> existing;
    HRESULT found = admin->GetCatalogByName(Bstr(catalog), &existing);
    Ignore(found);
    if (SUCCEEDED(found)) return;
    VARIANT_BOOL running = VARIANT_FALSE;
    Check(admin->IsRunning(&running), admin.p);
    const bool stopped = running != VARIANT_FALSE;
    if (stopped) Check(admin->Stop(), admin.p);
    CComPtr<IDispatch> added;
    try {
        Check(admin->AddCatalog(Bstr(catalog), Bstr(location), &added), admin.p);
    } catch (const _com_error&) {
        // The failure of the add is the one to report, whatever the restart gives.
        if (stopped) Ignore(admin->Start());
        throw;
    }
    if (stopped) Check(admin->Start(), admin.p);
}

void DbCmdHandlerGuts::mvHandleRemoveIndexCatalog(Blob& request, Blob&) {
    CString machine, catalog;
    request >> machine >> catalog;
    if (catalog.IsEmpty())
        RaiseIfFailed(E_INVALIDARG,
                      L"No catalog name specified in call to DbCmdHandlerGuts::mvHandleRemoveIndexCatalog.");
    CheckMachine(machine);
    CheckCatalogLength(catalog);
    CheckCatalogName(catalog);
    CComPtr<IAdminIndexServer> admin = mpoContact(machine);
    bool stopped = false;
    try {
        CComPtr<IDispatch> object;
        Check(admin->GetCatalogByName(Bstr(catalog), &object), admin.p);
        VARIANT_BOOL running = VARIANT_FALSE;
        Check(admin->IsRunning(&running), admin.p);
        if (running != VARIANT_FALSE) {
            Check(admin->Stop(), admin.p);
            stopped = true;
        }
        // The indexing service deletes the catalog's folder itself, and only when it made it:
        // a folder the catalog was given (another program's, perhaps) is left where it is.
        Check(admin->RemoveCatalog(Bstr(catalog), VARIANT_TRUE), admin.p);
    } catch (const _com_error& error) {
        // A catalog that is not there is as good as removed.
        if (error.Error() != kNotFound) {
            if (stopped) Ignore(admin->Start());
            throw;
        }
    }
    if (stopped) Check(admin->Start(), admin.p);
}

void DbCmdHandlerGuts::mvHandleAddIndexScope(Blob& request, Blob&) {
    CString machine, catalog, path, alias, user;
    WipingCString password;
    request >> machine >> catalog >> path >> alias >> user >> password;
    if (catalog.IsEmpty())
        RaiseIfFailed(E_INVALIDARG, L"No catalog name specified in call to DbCmdHandlerGuts::mvHandleAddIndexScope.");
    CheckMachine(machine);
    CheckCatalogLength(catalog);
    CheckCatalogName(catalog);
    CheckPath(path, L"scope path");
    CheckTextLength(alias, kMaxIndexPathUnits, L"scope alias");
    CheckTextLength(user, kMaxLogonNameUnits, L"logon user name");
    CheckTextLength(password, kMaxLogonPasswordUnits, L"logon password");
    CComPtr<IAdminIndexServer> admin = mpoContact(machine);
    CComPtr<IDispatch> catalogObject;
    Check(admin->GetCatalogByName(Bstr(catalog), &catalogObject), admin.p);
    CComPtr<ICatAdm> found = As<ICatAdm>(catalogObject);

    CComPtr<IDispatch> byAlias;
    Ignore(found->GetScopeByAlias(Bstr(alias), &byAlias));
    if (byAlias) {
        CComPtr<IScopeAdm> scope = As<IScopeAdm>(byAlias);
        Check(scope->put_Path(Bstr(path)), scope.p);
        if (!user.IsEmpty()) Check(scope->SetLogonInfo(Bstr(user), Bstr(password)), scope.p);
        return;
    }
    // Without a user both are the missing argument, so that no password travels alone.
    VARIANT logon, secret;
    VariantInit(&logon);
    VariantInit(&secret);
    logon.vt = secret.vt = VT_ERROR;
    logon.scode = secret.scode = DISP_E_PARAMNOTFOUND;
    _bstr_t userText, passwordText;
    if (!user.IsEmpty()) {
        userText = Bstr(user);
        passwordText = Bstr(password);
        logon.vt = secret.vt = VT_BSTR;
        logon.bstrVal = userText;
        secret.bstrVal = passwordText.length() ? static_cast<BSTR>(passwordText) : nullptr;
    }
    CComPtr<IDispatch> added;
    Check(found->AddScope(Bstr(path), VARIANT_FALSE, logon, secret, &added), found.p);
    CComPtr<IDispatch> byPath;
    Check(found->GetScopeByPath(Bstr(path), &byPath), found.p);
    CComPtr<IScopeAdm> scope = As<IScopeAdm>(byPath);
    Check(scope->put_Alias(Bstr(alias)), scope.p);
}

void DbCmdHandlerGuts::mvHandleStartIndexing(Blob& request, Blob&) {
    CString machine;
    request >> machine;
    CheckMachine(machine);
    CComPtr<IAdminIndexServer> admin = mpoContact(machine);
    VARIANT_BOOL running = VARIANT_FALSE;
    Check(admin->IsRunning(&running), admin.p);
    if (running == VARIANT_FALSE) Check(admin->Start(), admin.p);
}

void DbCmdHandlerGuts::mvHandleGetIndexScopes(Blob& request, Blob& output) {
    CString machine, catalog;
    request >> machine >> catalog;
    CheckMachine(machine);
    CheckCatalogLength(catalog);
    CComPtr<IAdminIndexServer> admin = mpoContact(machine);
    CComPtr<IDispatch> catalogObject;
    Ignore(admin->GetCatalogByName(Bstr(catalog), &catalogObject));
    if (catalogObject) {
        CComPtr<ICatAdm> found = As<ICatAdm>(catalogObject);
        VARIANT_BOOL more = VARIANT_FALSE;
        Check(found->FindFirstScope(&more), found.p);
        while (more != VARIANT_FALSE) {
            CComPtr<IDispatch> scopeObject;
            Check(found->GetScope(&scopeObject), found.p);
            CComPtr<IScopeAdm> scope = As<IScopeAdm>(scopeObject);
            BSTR path = nullptr, alias = nullptr, logon = nullptr;
            Check(scope->get_Path(&path), scope.p);
            const CString pathText = Text(path);
            Check(scope->get_Alias(&alias), scope.p);
            const CString aliasText = Text(alias);
            Check(scope->get_Logon(&logon), scope.p);
            output << pathText << aliasText << Text(logon);
            Check(found->FindNextScope(&more), found.p);
        }
    }
    output << CString();
}
