#pragma once
// The database layer's interfaces: a connection that runs statements (IDbDirectAccess) and
// the two views of one statement's rows (IDbDirectAccessResult by row number,
// IDbDirectAccessNoScrollResult forward). Implemented by CDbDirectAccessImpl and
// CDbDirectAccessResultImpl. Each object, and every result made from it, is used by one
// thread only; reference counts are not synchronised.
//
// Failures are HRESULTs: the database codes of db_errors.h, E_POINTER for a null output
// address, E_INVALIDARG for a column name out of range, E_OUTOFMEMORY. Rows and columns are
// numbered from 1. A BSTR handed out is freed by the caller with SysFreeString, a SAFEARRAY
// with SafeArrayDestroy.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/core/wintypes.h"

struct IDbDirectAccessResult;

struct IDbDirectAccess : IUnknown {
    // Runs a statement and discards whatever it yields. S_OK also when it touches no row.
    virtual HRESULT Execute(const wchar_t* sql) = 0;
    // Runs a statement and hands back its rows with one reference owned by the caller. The
    // result borrows the connection: release it before the connection is closed.
    virtual HRESULT Query(const wchar_t* sql, IDbDirectAccessResult** result) = 0;
    // The statements from BeginTransaction on run in one transaction that CommitTransaction or
    // RollbackTransaction ends (a connection closed or lost before rolls it back); each call
    // commits on its own otherwise.
    virtual HRESULT BeginTransaction() = 0;
    virtual HRESULT CommitTransaction() = 0;
    virtual HRESULT RollbackTransaction() = 0;

protected:
    ~IDbDirectAccess() = default;
};

// Rows by number: each getter first positions the cursor on `row`. A row past the end gives
// E_DB_ACCESS.
struct IDbDirectAccessResult : IUnknown {
    // The number of rows, counted once by walking the cursor; -1 for a cursor that cannot
    // scroll, 0 for a statement without rows.
    virtual HRESULT GetRowCount(int* count) = 0;
    // The number of columns; 0 for a statement without a result set, -1 on failure.
    virtual HRESULT GetColumnCount(int* count) = 0;
    virtual HRESULT GetString(int row, unsigned column, BSTR* value) = 0;
    virtual HRESULT GetDate(int row, unsigned column, DATE* value) = 0;
    virtual HRESULT GetBool(int row, unsigned column, VARIANT_BOOL* value) = 0;
    virtual HRESULT GetLong(int row, unsigned column, LONG* value) = 0;
    virtual HRESULT GetInt64(int row, unsigned column, LONGLONG* value) = 0;
    virtual HRESULT GetGuid(int row, unsigned column, SAFEARRAY** value) = 0;
    // The name of a column; E_INVALIDARG and an empty name for a column out of range.
    virtual HRESULT GetColumnName(int column, BSTR* name) = 0;

protected:
    ~IDbDirectAccessResult() = default;
};

// Rows forward, result set after result set. NULL values: GetString gives an empty text and
// S_OK, GetGuid no array and S_OK, the other getters E_DB_UNEXPECTED_NULL.
struct IDbDirectAccessNoScrollResult : IUnknown {
    // Moves to the next row. VARIANT_FALSE at the end; a fetch the driver fails ends the rows
    // too, with S_FALSE.
    virtual HRESULT Fetch(VARIANT_BOOL* hasRow) = 0;
    // Moves to the next result set; VARIANT_FALSE when there is none.
    virtual HRESULT MoreResults(VARIANT_BOOL* hasMore) = 0;
    virtual HRESULT GetString(unsigned column, BSTR* value) = 0;
    virtual HRESULT GetDate(unsigned column, DATE* value) = 0;
    virtual HRESULT GetBool(unsigned column, VARIANT_BOOL* value) = 0;
    virtual HRESULT GetLong(unsigned column, LONG* value) = 0;
    // A 16-byte array (VT_UI1, lower bound 0) with the GUID's bytes in memory order.
    virtual HRESULT GetGuid(unsigned column, SAFEARRAY** value) = 0;
    virtual HRESULT GetInt64(unsigned column, LONGLONG* value) = 0;

protected:
    ~IDbDirectAccessNoScrollResult() = default;
};

template <>
struct InterfaceIid<IDbDirectAccess> {
    static constexpr IID value = {0x518626D7, 0xC9C7, 0x4C33, {0xA8, 0x63, 0xAF, 0xE9, 0x78, 0xF4, 0x19, 0x03}};
};
template <>
struct InterfaceIid<IDbDirectAccessResult> {
    static constexpr IID value = {0x6C6EAB00, 0x2B82, 0x464D, {0xBD, 0xE1, 0x58, 0xBB, 0x4E, 0x36, 0x38, 0xA4}};
};
template <>
struct InterfaceIid<IDbDirectAccessNoScrollResult> {
    static constexpr IID value = {0x1B65A175, 0x809E, 0x4C29, {0x84, 0x6E, 0x8C, 0x8E, 0xDB, 0x04, 0x49, 0x3C}};
};
