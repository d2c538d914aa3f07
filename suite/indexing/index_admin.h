#pragma once
// The indexing service's administration: catalogs (a name and the folder that holds the
// catalog's index) with their scopes (a folder to index, an alias, an exclude flag and the
// logon name used to read it), and whether the service runs.
//
//   AdminIndexServer  the machine's service: catalogs, start and stop
//   ICatAdm           one catalog, found by its name: its scopes and their enumeration
//   IScopeAdm         one scope of a catalog, found by its path
//
// Catalog and scope objects are handed out as IDispatch and asked for their interface. They
// refer to their catalog and scope by name and path and read the current state at each call,
// so they see what other objects and processes changed; a call on an object whose catalog or
// scope is gone fails with HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
//
// State: one file in the common application-data folder ("IndexingService/catalogs.state"),
// shared by every process of the machine root. Each change reads it, changes it and replaces
// it (temp file, sync, rename) under a lock file beside it, so that two processes never lose
// each other's changes. Logon passwords are kept in the memory of the process that set them
// and never written anywhere.
//
// Names (catalogs, aliases, logon names) and paths are text: catalog names and aliases
// compare without letter case, paths exactly. Adding a catalog or scope that exists fails with
// HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS); a missing one gives
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND). Locations and scope paths must be absolute and plain
// (IsAbsoluteNormalPath), else E_INVALIDARG. A catalog's location must lie inside the common
// application-data folder (E_ACCESSDENIED otherwise): AddCatalog makes the folders that are
// missing and a marker file ".indexing-catalog" in it, and RemoveCatalog with its directory
// flag removes only that marker and the catalog folder itself when AddCatalog made it, so a
// folder that was there before is never removed.
//
// Only the local machine can be administered: MachineName accepts "", ".", "localhost",
// "127.0.0.1", "::1" and the host's short and full names (without letter case); any other
// name fails with HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), as an unreachable machine does.
//
// Every failure sets the calling thread's error info with a description (the objects answer
// ISupportErrorInfo). No method throws. An object belongs to one thread at a time.
//
// The class is served by the in-process server TesmiraIndexing.so (registered with regsvr32)
// and made with CoCreateInstance; this header declares only what a caller needs for that.
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/variant.h"

// {3BC4F3A1-652A-11D1-B4D4-00C04FC2DB8D}
inline constexpr CLSID CLSID_AdminIndexServer = {
    0x3BC4F3A1, 0x652A, 0x11D1, {0xB4, 0xD4, 0x00, 0xC0, 0x4F, 0xC2, 0xDB, 0x8D}};
// {3BC4F3A0-652A-11D1-B4D4-00C04FC2DB8D}
inline constexpr IID IID_IAdminIndexServer = {
    0x3BC4F3A0, 0x652A, 0x11D1, {0xB4, 0xD4, 0x00, 0xC0, 0x4F, 0xC2, 0xDB, 0x8D}};
// {3BC4F3A2-652A-11D1-B4D4-00C04FC2DB8D}
inline constexpr IID IID_ICatAdm = {0x3BC4F3A2, 0x652A, 0x11D1, {0xB4, 0xD4, 0x00, 0xC0, 0x4F, 0xC2, 0xDB, 0x8D}};
// {3BC4F3A4-652A-11D1-B4D4-00C04FC2DB8D}
inline constexpr IID IID_IScopeAdm = {0x3BC4F3A4, 0x652A, 0x11D1, {0xB4, 0xD4, 0x00, 0xC0, 0x4F, 0xC2, 0xDB, 0x8D}};

struct IAdminIndexServer : IDispatch {
    // Chooses the machine to administer (see above); the local machine until it is set.
    virtual HRESULT put_MachineName(BSTR machine) = 0;
    virtual HRESULT get_MachineName(BSTR* machine) = 0;
    // Adds the catalog, making its folder; the new catalog's object in *catalog (may be null).
    virtual HRESULT AddCatalog(BSTR name, BSTR location, IDispatch** catalog) = 0;
    // Removes the catalog and its scopes; with deleteDirectory the folder as described above.
    virtual HRESULT RemoveCatalog(BSTR name, VARIANT_BOOL deleteDirectory) = 0;
    // The catalog's object, or ERROR_NOT_FOUND and null.
    virtual HRESULT GetCatalogByName(BSTR name, IDispatch** catalog) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT IsRunning(VARIANT_BOOL* running) = 0;

protected:
    ~IAdminIndexServer() = default;
};

struct ICatAdm : IDispatch {
    // Adds a scope. logon and password are VT_BSTR, or VT_ERROR (DISP_E_PARAMNOTFOUND) / VT_EMPTY
    // for none; a password without a logon name is ignored.
    virtual HRESULT AddScope(BSTR path, VARIANT_BOOL exclude, VARIANT logon, VARIANT password,
                             IDispatch** scope) = 0;
    virtual HRESULT GetScopeByPath(BSTR path, IDispatch** scope) = 0;
    // An empty alias names no scope.
    virtual HRESULT GetScopeByAlias(BSTR alias, IDispatch** scope) = 0;
    // The enumeration walks the scopes the catalog had at FindFirstScope, in the order they
    // were added; found is VARIANT_TRUE while GetScope has a scope to give.
    virtual HRESULT FindFirstScope(VARIANT_BOOL* found) = 0;
    virtual HRESULT FindNextScope(VARIANT_BOOL* found) = 0;
    virtual HRESULT GetScope(IDispatch** scope) = 0;
    virtual HRESULT get_CatalogName(BSTR* name) = 0;
    virtual HRESULT get_CatalogLocation(BSTR* location) = 0;

protected:
    ~ICatAdm() = default;
};

struct IScopeAdm : IDispatch {
    // Sets the logon name (written) and its password (kept in memory only).
    virtual HRESULT SetLogonInfo(BSTR logon, BSTR password) = 0;
    virtual HRESULT get_Path(BSTR* path) = 0;
    // Moves the scope to another path; ERROR_ALREADY_EXISTS when the catalog has that path.
    virtual HRESULT put_Path(BSTR path) = 0;
    virtual HRESULT get_Alias(BSTR* alias) = 0;
    // ERROR_ALREADY_EXISTS when another scope of the catalog has that alias.
    virtual HRESULT put_Alias(BSTR alias) = 0;
    virtual HRESULT get_Logon(BSTR* logon) = 0;
    virtual HRESULT get_ExcludeScope(VARIANT_BOOL* exclude) = 0;

protected:
    ~IScopeAdm() = default;
};

template <>
struct InterfaceIid<IAdminIndexServer> {
    static constexpr IID value = IID_IAdminIndexServer;
};
template <>
struct InterfaceIid<ICatAdm> {
    static constexpr IID value = IID_ICatAdm;
};
template <>
struct InterfaceIid<IScopeAdm> {
    static constexpr IID value = IID_IScopeAdm;
};
