/*
 * Reaches the indexing service for the index commands and prepares the names and paths they work
 * with. Failures leave through RaiseIfFailed, which turns an HRESULT and a text into a raised
 * _com_error. The name helpers are text comparisons that keep no state. GetDefaultIndexPath
 * appends the catalog name as it stands, so a caller passes the name through IsPlainCatalogName
 * first.
 */
#include "dbserver/cmdhandler/index_admin_access.h"

#include "foundation/util/com_errors.h"
#include "platform/com/class_registry.h"
#include "platform/core/wformat.h"
#include "platform/shell/shell.h"

const bool IsVistaOrLater = false;

void RaiseIfFailed(HRESULT hr, const wchar_t* text) {
    if (hr >= 0) return;
    ThrowComErrorWithDescription(hr, text);
}

CComPtr<IAdminIndexServer> CreateIndexAdmin() {
    CComPtr<IUnknown> unknown;
    HRESULT hr =
        CoCreateInstance(CLSID_AdminIndexServer, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    // CLSCTX_ALL also admits an out-of-process server; OleRun puts the object into the running
    // state before its real interface is asked for.
    if (SUCCEEDED(hr)) hr = OleRun(unknown);
    CComPtr<IAdminIndexServer> admin;
    if (SUCCEEDED(hr)) hr = unknown.QueryInterface(&admin);
    // The creation's own report is replaced by the text below.
    SetErrorInfo(0, nullptr);
    if (FAILED(hr) || !admin) {
        CString text = L"Indexing Service is not installed.";
        if (IsVistaOrLater)
            text += L"\n( It can be enabled in \"Programs and Features\" -> \"Turn Windows features on or off\". )";
        // A creation that reports success but yields no object is raised as E_POINTER, since
        // RaiseIfFailed lets success codes through.
        RaiseIfFailed(FAILED(hr) ? hr : E_POINTER, text);
    }
    return admin;
}

CString GetDefaultIndexPath(const CString& catalog) {
    wchar_t path[MAX_PATH] = {};
    // TRUE creates the application-data folder when it is missing; the first step that fails ends
    // the chain.
    if (!SHGetSpecialFolderPathW(nullptr, path, CSIDL_COMMON_APPDATA, TRUE) || !PathAppendW(path, L"VELTRANO") ||
        !PathAppendW(path, L"VELTRANO VLT") || !PathAppendW(path, L"Indexes") || !PathAppendW(path, catalog))
        RaiseIfFailed(E_UNEXPECTED, platform::WFormat(L"Failed to get index path for catalog %s.", catalog).c_str());
    return CString(path);
}

bool IsDifferentServer(const CString& origin, const std::pair<CString, LONG>& server) {
    return server.first.CompareNoCase(origin) != 0;
}

CString HostOfSqlServer(const CString& sqlServer) {
    // For example, "DB1\SALES" and "DB1,1433" both give "DB1".
    int end = sqlServer.Find(L'\\');
    if (end < 0) end = sqlServer.Find(L'/');
    CString host = end < 0 ? sqlServer : sqlServer.Left(end);
    // "machine,port" names the machine and the port it listens on.
    if (int comma = host.Find(L','); comma >= 0) host = host.Left(comma);
    return host;
}

bool IsPlainCatalogName(const CString& catalog) {
    if (catalog.IsEmpty() || catalog == L"." || catalog == L"..") return false;
    for (int i = 0; i < catalog.GetLength(); ++i) {
        const wchar_t c = catalog.GetAt(i);
        if (c == L'/' || c == L'\\' || c == L'\0') return false;
    }
    return true;
}
