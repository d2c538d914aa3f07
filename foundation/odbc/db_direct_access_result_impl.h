#pragma once
// One ODBC statement run on the connection of a CDbDirectAccessImpl, with the rows it
// yields, offered as IDbDirectAccessResult (by row number) and IDbDirectAccessNoScrollResult
// (forward). Only IDbDirectAccess::Query makes and opens one.
//
// Values are read with SQLGetData when they are asked for; nothing is cached but the row
// count, which is counted at most once. Both views move the same cursor. Every ODBC return
// code goes through MapOdbcResult.
//
// The object owns its statement handle and frees it when destroyed. It holds no reference on
// the connection object: a result released after its connection was closed or destroyed
// frees nothing twice (the close freed its statement), and every read on it then fails with
// E_DB_ACCESS. One thread uses it; every live object holds one module lock (module_lock.h).
#include <memory>

#include "foundation/odbc/db_direct_access.h"
#include "foundation/odbc/odbc_api.h"
#include "foundation/odbc/odbc_statement.h"
#include "foundation/odbc/sql_dialect.h"

class CDbDirectAccessImpl;

class CDbDirectAccessResultImpl final : public IDbDirectAccessResult, public IDbDirectAccessNoScrollResult {
public:
    // E_POINTER for a null address; E_OUTOFMEMORY (and null) when the object cannot be made.
    // The new object has reference count 0, row count -1 and no statement.
    static HRESULT CreateInstance(CDbDirectAccessResultImpl** object);

    CDbDirectAccessResultImpl(const CDbDirectAccessResultImpl&) = delete;
    CDbDirectAccessResultImpl& operator=(const CDbDirectAccessResultImpl&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDbDirectAccessResult
    HRESULT GetRowCount(int* count) override;
    HRESULT GetColumnCount(int* count) override;
    HRESULT GetString(int row, unsigned column, BSTR* value) override;
    HRESULT GetDate(int row, unsigned column, DATE* value) override;
    HRESULT GetBool(int row, unsigned column, VARIANT_BOOL* value) override;
    HRESULT GetLong(int row, unsigned column, LONG* value) override;
    HRESULT GetInt64(int row, unsigned column, LONGLONG* value) override;
    HRESULT GetGuid(int row, unsigned column, SAFEARRAY** value) override;
    HRESULT GetColumnName(int column, BSTR* name) override;

    // IDbDirectAccessNoScrollResult
    HRESULT Fetch(VARIANT_BOOL* hasRow) override;
    HRESULT MoreResults(VARIANT_BOOL* hasMore) override;
    HRESULT GetString(unsigned column, BSTR* value) override;
    HRESULT GetDate(unsigned column, DATE* value) override;
    HRESULT GetBool(unsigned column, VARIANT_BOOL* value) override;
    HRESULT GetLong(unsigned column, LONG* value) override;
    HRESULT GetGuid(unsigned column, SAFEARRAY** value) override;
    HRESULT GetInt64(unsigned column, LONGLONG* value) override;

    // Allocates the statement on `connection` (a scrollable cursor) and runs `sql` as it
    // stands, directly or, with `prepared`, as one prepared statement. A connection that is
    // not open gives E_DB_LINK_FAILURE; on failure no statement is kept.
    HRESULT mhOpen(CDbDirectAccessImpl& connection, const wchar_t* sql, bool prepared = false);
    // Positions the cursor on `row`; a row past the end is S_FALSE (the read that follows
    // then fails).
    HRESULT mhFetchRow(int row);
    // One SQLGetData into a fixed buffer; a NULL value zeroes the buffer and gives
    // E_DB_UNEXPECTED_NULL.
    HRESULT mhGetData(unsigned column, SQLSMALLINT cType, void* buffer, SQLLEN size);

    // Takes over how the dialect's results are read; set before mhOpen.
    void mvSetDialect(const SqlDialect& dialect) { skipResultsWithoutColumns_ = dialect.mbSkipsResultsWithoutColumns(); }

private:
    CDbDirectAccessResultImpl();
    ~CDbDirectAccessResultImpl();

    // The statement, null while none is held (before the open, after a failed one, and once
    // the connection freed it).
    SQLHSTMT mpStatement() const { return statement_ ? statement_->get() : SQL_NULL_HSTMT; }
    SQLHDBC mpConnection() const { return statement_ ? statement_->connection() : SQL_NULL_HDBC; }

    LONG refs_ = 0;
    int rowCount_ = -1;
    std::unique_ptr<OdbcStatement> statement_;
    bool skipResultsWithoutColumns_ = false;
};

// The OLE Automation date of a timestamp: days since 30 December 1899, the time of day as the
// fraction, whole milliseconds of `fraction` (nanoseconds) included.
DATE OleDateFromTimestamp(const SQL_TIMESTAMP_STRUCT& timestamp);
