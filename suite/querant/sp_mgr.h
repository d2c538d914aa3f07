#pragma once
// The product suite's stored-procedure library as far as this system uses it: a manager that
// holds one connection to a database server (SpMgr) and hands out procedure objects by
// number, of which this stand-in has the master database's (SpMasterDb, number 44), the card
// lists' (SpCardLists, number 51, sp_card_lists.h) and the ERP procedures (SpErpMgr, number
// 61, sp_erp_mgr.h).
//
// Every statement a procedure object sends is preceded by the selection of its database, and
// values that go into a statement are bound as parameters, never spliced into its text.
//
// Ownership: a new manager holds one reference for its creator; Release at zero destroys it
// together with its procedure objects and its connection, so a procedure object lives as long
// as the manager it came from. AddRef and Release may be called from any thread; the manager
// and its procedure objects are used by one thread at a time.
#include <atomic>
#include <memory>

#include "foundation/odbc/db_direct_access_impl.h"
#include "foundation/errors/lst.h"
#include "platform/com/com_ptr.h"
#include "platform/core/wintypes.h"
#include "platform/core/wiping_string.h"

// The kinds of database server; only 1 (the system's SQL server) is offered.
using SpDbType = int;
inline constexpr SpDbType kSpDbSqlServer = 1;

// How the manager reaches its server. The two texts after the password and the number at the
// end are options of the library that this system leaves empty and -1.
struct SpConnectInfo {
    std::wstring server;
    std::wstring database;
    std::wstring user;
    platform::WipingWString password;
    std::wstring option1;
    std::wstring option2;
    int optionNumber = -1;
};

// One vault of the master database, allocated with CoTaskMemAlloc and freed by its receiver
// with CoTaskMemFree. Both texts are NUL-terminated.
struct FileVaultInfo {
    static constexpr size_t kNameChars = 260;
    wchar_t vaultName[kNameChars];
    wchar_t databaseName[kNameChars];
};

class SpMgr;
class SpCardLists;
class SpErpMgr;

// The master database's procedures.
class SpMasterDb {
public:
    explicit SpMasterDb(SpMgr& manager) : manager_(manager) {}
    SpMasterDb(const SpMasterDb&) = delete;
    SpMasterDb& operator=(const SpMasterDb&) = delete;

    // Appends every vault of the master database, in the order the master database lists
    // them. The database-name argument names the vault database the caller is after; every
    // record is returned all the same and the caller picks. A record whose names do not fit
    // FileVaultInfo is left out. On failure (a database code, E_OUTOFMEMORY) the list is as it
    // was.
    HRESULT mhGetVaults(Lst<FileVaultInfo*>& vaults, const wchar_t* database);

private:
    SpMgr& manager_;
};

class SpMgr {
public:
    // The numbers of the procedure objects.
    static constexpr int kMasterDb = 44;
    static constexpr int kCardLists = 51;
    static constexpr int kErpMgr = 61;
    static constexpr int kProcedureCount = 64;

    // A new, unconnected manager with one reference for the caller; null when memory runs out.
    static SpMgr* Create();

    LONG AddRef();
    // Drops one reference; the last one destroys the manager.
    LONG Release();

    // Connects to `info.server` (with `info.database` current when it is not empty) as
    // `info.user`. S_OK, or the database layer's failure code (E_DB_LOGIN_FAILED for a refused
    // login) and no connection; E_INVALIDARG for a type other than 1. A connection held before
    // is closed first.
    HRESULT mhCreate(SpDbType type, const SpConnectInfo& info);

    // The procedure object of `index`, or null when it is not available (unknown number, not
    // connected). It belongs to the manager.
    void* mpoGetProcedure(int index) const;

    // The connection, or null while not connected.
    IDbDirectAccess* mpoConnection() const { return connection_; }
    // The same connection as the database layer's object, for statements with bound
    // parameters (bound_statement.h); null while not connected.
    CDbDirectAccessImpl* mpoConnectionImpl() const { return connection_; }

private:
    SpMgr();
    ~SpMgr();
    SpMgr(const SpMgr&) = delete;
    SpMgr& operator=(const SpMgr&) = delete;

    std::atomic<LONG> refs_{1};
    CComPtr<CDbDirectAccessImpl> connection_;
    std::unique_ptr<SpMasterDb> masterDb_;
    std::unique_ptr<SpCardLists> cardLists_;
    std::unique_ptr<SpErpMgr> erpMgr_;
};
