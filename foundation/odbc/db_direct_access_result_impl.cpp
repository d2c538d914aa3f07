/*
 * Runs one SQL text on an open connection and turns the cursor's columns into COM values such as
 * BSTR, DATE and SAFEARRAY. mhOpen must succeed before a read can yield data; it sets up the
 * cursor and executes, and the forward calls then step with Fetch and MoreResults. The by-row
 * readers first place the cursor with mhFetchRow and then hand over to the forward reader of the
 * same type. Since all of them share one cursor, a by-row read or a row count taken in the middle
 * of a Fetch loop changes the row that the loop sees next.
 */
#include "foundation/odbc/db_direct_access_result_impl.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "foundation/odbc/db_direct_access_impl.h"
#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/module_lock.h"
#include "foundation/odbc/odbc_result_map.h"
#include "platform/core/utf16.h"

namespace {

// The first read of a text: 127 UTF-16 units and the terminator.
constexpr SQLLEN kShortTextBytes = 256;

// Days from 1 January 1970 to the given civil date (proleptic Gregorian calendar).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is made to start in March, so that the leap day is its last day. For 1 January 1970
    // this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
    // 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Puts a new BSTR in *out and frees the one that was there, so *out must hold null or a BSTR that
// may be released. If the allocation fails, the old value stays in place.
HRESULT NewBstr(std::u16string_view units, BSTR* out) {
    const std::wstring text = platform::FromUtf16(units);
    BSTR value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!value) return E_OUTOFMEMORY;
    SysFreeString(*out);
    *out = value;
    return S_OK;
}

// Units before the first terminator, at most `max`.
size_t TerminatedLength(const char16_t* units, size_t max) {
    size_t n = 0;
    while (n < max && units[n] != 0) ++n;
    return n;
}

// Changes only the pointer type; the driver reads or writes the caller's buffer directly, so that
// buffer has to outlive the ODBC call.
SQLWCHAR* Units(char16_t* text) { return reinterpret_cast<SQLWCHAR*>(text); }

}  // namespace

DATE OleDateFromTimestamp(const SQL_TIMESTAMP_STRUCT& t) {
    const long long days = DaysFromCivil(t.year, t.month, t.day) - DaysFromCivil(1899, 12, 30);
    // The integer division drops what is below a millisecond: a fraction of 123456789 counts as
    // 123.
    const double milliseconds = static_cast<double>(t.fraction / 1000000);
    const double dayPart =
        (t.hour + (t.minute + (t.second + milliseconds / 1000.0) / 60.0) / 60.0) / 24.0;
    // Before the epoch the whole days count down while the time of day still counts up.
    return days >= 0 ? static_cast<double>(days) + dayPart : static_cast<double>(days) - dayPart;
}

CDbDirectAccessResultImpl::CDbDirectAccessResultImpl() { LockModule(); }

CDbDirectAccessResultImpl::~CDbDirectAccessResultImpl() {
    // Released by hand because members are destroyed after the destructor body, which would free
    // the statement after the module lock was given up.
    statement_.reset();
    UnlockModule();
}

HRESULT CDbDirectAccessResultImpl::CreateInstance(CDbDirectAccessResultImpl** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    try {
        *object = new CDbDirectAccessResultImpl();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CDbDirectAccessResultImpl::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    // Both bases derive from IUnknown. Answering with the same base each time gives callers one
    // identity pointer to compare.
    if (riid == IID_IUnknown || riid == uuidof<IDbDirectAccessResult>()) {
        *object = static_cast<IDbDirectAccessResult*>(this);
    } else if (riid == uuidof<IDbDirectAccessNoScrollResult>()) {
        *object = static_cast<IDbDirectAccessNoScrollResult*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CDbDirectAccessResultImpl::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CDbDirectAccessResultImpl::Release() {
    // The count is kept in a local because refs_ no longer exists after the delete.
    const LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CDbDirectAccessResultImpl::mhOpen(CDbDirectAccessImpl& connection, const wchar_t* sql, bool prepared) {
    // A statement from an earlier open is dropped first, even if this open then fails.
    statement_.reset();
    if (connection.mpConnection() == SQL_NULL_HDBC) return E_DB_LINK_FAILURE;
    if (!sql) return E_POINTER;
    try {
        statement_ = std::make_unique<OdbcStatement>(&connection);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (HRESULT hr = statement_->mhAllocate(); FAILED(hr)) return hr;
    // The cursor attributes have to be set before the text is prepared or executed, since they
    // shape the cursor that this creates.
    SQLHSTMT statement = statement_->get();
    // A driver that cannot give a dynamic cursor gives another scrollable one and says so.
    SQLSetStmtAttrW(statement, SQL_ATTR_CURSOR_SCROLLABLE, reinterpret_cast<SQLPOINTER>(SQL_SCROLLABLE), SQL_IS_INTEGER);
    SQLSetStmtAttrW(statement, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), SQL_IS_INTEGER);
    // A local copy in UTF-16 units, because the ODBC calls take a pointer to non-const text.
    std::u16string units = platform::ToUtf16(sql);
    SQLRETURN rc;
    if (prepared) {
        rc = SQLPrepareW(statement, Units(units.data()), SQL_NTS);
        if (SQL_SUCCEEDED(rc)) rc = SQLExecute(statement);
    } else {
        rc = SQLExecDirectW(statement, Units(units.data()), SQL_NTS);
    }
    // The mapping is given the statement handle, so it has to run before mvFree.
    if (HRESULT hr = MapOdbcResult(rc, connection.mpConnection(), statement); FAILED(hr)) {
        statement_->mvFree();
        return hr;
    }
    return S_OK;
}

HRESULT CDbDirectAccessResultImpl::GetRowCount(int* count) {
    if (!count) return E_POINTER;
    *count = 0;
    // Without a statement the count is 0 with S_OK, whereas GetColumnCount answers -1 in the same
    // state.
    if (mpStatement() == SQL_NULL_HSTMT) return S_OK;
    // Starts at zero, so a driver that fails the attribute call is treated as having a
    // forward-only cursor. Such a cursor gets -1, as counting would use up its rows.
    SQLULEN scrollable = 0;
    SQLGetStmtAttrW(mpStatement(), SQL_ATTR_CURSOR_SCROLLABLE, &scrollable, SQL_IS_UINTEGER, nullptr);
    if (scrollable == 0) {
        *count = -1;
        return S_OK;
    }
    if (rowCount_ >= 0) {
        *count = rowCount_;
        return S_OK;
    }
    // Counts by walking the whole result, which leaves the cursor behind the last row. With three
    // rows the first fetch gives 1, two more give 3 and the next one reports S_FALSE. If a fetch
    // fails, rowCount_ stays -1 and the next call counts again.
    HRESULT hr = MapOdbcResult(SQLFetchScroll(mpStatement(), SQL_FETCH_FIRST, 0), mpConnection(), mpStatement());
    if (FAILED(hr)) return hr;
    int rows = 0;
    if (hr != S_FALSE) {
        *count = rows = 1;
        for (;;) {
            hr = MapOdbcResult(SQLFetch(mpStatement()), mpConnection(), mpStatement());
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE) break;
            *count = ++rows;
        }
    }
    rowCount_ = rows;
    *count = rows;
    return S_OK;
}

HRESULT CDbDirectAccessResultImpl::GetColumnCount(int* count) {
    if (!count) return E_POINTER;
    *count = -1;
    if (mpStatement() == SQL_NULL_HSTMT) return S_OK;
    SQLSMALLINT columns = 0;
    if (HRESULT hr = MapOdbcResult(SQLNumResultCols(mpStatement(), &columns), mpConnection(), mpStatement()); FAILED(hr))
        return hr;
    *count = columns;
    return S_OK;
}

HRESULT CDbDirectAccessResultImpl::GetColumnName(int column, BSTR* name) {
    if (!name) return E_POINTER;
    int count = -1;
    // Without a statement GetColumnCount succeeds with -1, so every column number ends up here.
    // Columns start at 1; the caller gets an empty string along with the error.
    if (column < 1 || FAILED(GetColumnCount(&count)) || column > count) {
        *name = SysAllocString(L"");
        return E_INVALIDARG;
    }
    const auto number = static_cast<SQLUSMALLINT>(column);
    // The length is asked for with a buffer of one unit: some drivers report 0 when they are
    // given no buffer at all.
    SQLWCHAR probe[1] = {};
    SQLSMALLINT length = 0;
    HRESULT hr = MapOdbcResult(
        SQLDescribeColW(mpStatement(), number, probe, 1, &length, nullptr, nullptr, nullptr, nullptr), mpConnection(),
        mpStatement());
    if (FAILED(hr)) return hr;
    std::u16string buffer;
    try {
        // One unit more than the name for the terminator: a length of 5 makes a buffer of 6. A
        // negative length counts as 0.
        buffer.assign(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)) + 1, u'\0');
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    hr = MapOdbcResult(SQLDescribeColW(mpStatement(), number, Units(buffer.data()), static_cast<SQLSMALLINT>(buffer.size()),
                                       &length, nullptr, nullptr, nullptr, nullptr),
                       mpConnection(), mpStatement());
    if (FAILED(hr)) return hr;
    // The second call may report another length than the first, so the length is held within the
    // buffer.
    const size_t units = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), buffer.size() - 1);
    *name = nullptr;
    return NewBstr(std::u16string_view(buffer.data(), units), name);
}

// Rows count from 1. ODBC takes a negative row as counted from the end, and row 0 places the
// cursor before the first row.
HRESULT CDbDirectAccessResultImpl::mhFetchRow(int row) {
    if (mpStatement() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    return MapOdbcResult(SQLFetchScroll(mpStatement(), SQL_FETCH_ABSOLUTE, row), mpConnection(), mpStatement());
}

HRESULT CDbDirectAccessResultImpl::mhGetData(unsigned column, SQLSMALLINT cType, void* buffer, SQLLEN size) {
    if (mpStatement() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    // Without an indicator the driver refuses a NULL (SQLSTATE 22002).
    const HRESULT hr = MapOdbcResult(
        SQLGetData(mpStatement(), static_cast<SQLUSMALLINT>(column), cType, buffer, size, nullptr), mpConnection(), mpStatement());
    // GetLong and GetInt64 pass the caller's variable straight in, so after a NULL it holds 0 next
    // to the failure code.
    if (hr == E_DB_UNEXPECTED_NULL) std::memset(buffer, 0, static_cast<size_t>(size));
    return hr;
}

// The forward read overwrites *value without freeing it, so the caller must not pass a string it
// still owns. NULL gives an empty string and S_OK, unlike the numeric reads.
HRESULT CDbDirectAccessResultImpl::GetString(unsigned column, BSTR* value) {
    if (!value) return E_POINTER;
    *value = SysAllocString(L"");
    if (mpStatement() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    const auto number = static_cast<SQLUSMALLINT>(column);
    char16_t first[kShortTextBytes / sizeof(char16_t)] = {};
    SQLLEN indicator = 0;
    HRESULT hr = MapOdbcResult(SQLGetData(mpStatement(), number, SQL_C_WCHAR, Units(first), kShortTextBytes, &indicator),
                               mpConnection(), mpStatement());
    if (FAILED(hr)) return hr;
    if (indicator <= 0) return S_OK;  // NULL, empty, or a length the driver cannot tell
    const size_t firstCapacity = std::size(first) - 1;
    // Below 256 bytes the text and its terminator fitted: 127 units are 254 bytes and end here,
    // 128 units are 256 bytes and need the second read.
    if (indicator < kShortTextBytes)
        return NewBstr(std::u16string_view(first, std::min(static_cast<size_t>(indicator) / 2, firstCapacity)), value);

    // The indicator gave the whole length: one more read takes the rest.
    const size_t total = static_cast<size_t>(indicator) / 2;
    std::u16string rest;
    try {
        // Room for the whole text, not just the remainder, plus some units that also cover the
        // terminator.
        rest.assign(total + 10, u'\0');
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    SQLLEN restIndicator = 0;
    hr = MapOdbcResult(SQLGetData(mpStatement(), number, SQL_C_WCHAR, Units(rest.data()),
                                  static_cast<SQLLEN>(rest.size() * sizeof(char16_t)), &restIndicator),
                       mpConnection(), mpStatement());
    if (FAILED(hr)) return hr;
    // The driver may end the first part short of 127 units, or split a character between the
    // two reads: the length of the rest says where the first part ended.
    size_t firstUnits = TerminatedLength(first, firstCapacity);
    size_t restUnits = 0;
    if (hr == S_OK && restIndicator >= 0) {
        restUnits = std::min(static_cast<size_t>(restIndicator) / 2, rest.size() - 1);
        // With 300 units in total and 173 in the rest, the first part gives 127; had the driver
        // stopped early and left 174, it gives 126. The inner min keeps the unsigned subtraction
        // from wrapping.
        firstUnits = std::min(total - std::min(restUnits, total), firstCapacity);
    } else if (hr == S_OK) {
        restUnits = TerminatedLength(rest.data(), rest.size() - 1);
    }
    std::u16string whole(first, firstUnits);
    whole.append(rest.data(), restUnits);
    // NewBstr also frees the empty string that was stored at the start.
    return NewBstr(whole, value);
}

HRESULT CDbDirectAccessResultImpl::GetDate(unsigned column, DATE* value) {
    if (!value) return E_POINTER;
    SQL_TIMESTAMP_STRUCT timestamp = {};
    const HRESULT hr = mhGetData(column, SQL_C_TIMESTAMP, &timestamp, sizeof timestamp);
    // On failure, NULL included, *value is left as the caller had it.
    if (FAILED(hr)) return hr;
    *value = OleDateFromTimestamp(timestamp);
    return hr;
}

HRESULT CDbDirectAccessResultImpl::GetBool(unsigned column, VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    // Read into a byte of its own because VARIANT_TRUE is -1, not the 1 that the driver delivers.
    unsigned char bit = 0;
    const HRESULT hr = mhGetData(column, SQL_C_BIT, &bit, 1);
    if (FAILED(hr)) return hr;
    *value = bit ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}

HRESULT CDbDirectAccessResultImpl::GetLong(unsigned column, LONG* value) {
    if (!value) return E_POINTER;
    // The driver writes straight into *value, so both types must have the same size.
    static_assert(sizeof(LONG) == sizeof(SQLINTEGER));
    return mhGetData(column, SQL_C_SLONG, value, sizeof *value);
}

HRESULT CDbDirectAccessResultImpl::GetInt64(unsigned column, LONGLONG* value) {
    if (!value) return E_POINTER;
    static_assert(sizeof(LONGLONG) == sizeof(SQLBIGINT));
    return mhGetData(column, SQL_C_SBIGINT, value, sizeof *value);
}

HRESULT CDbDirectAccessResultImpl::GetGuid(unsigned column, SAFEARRAY** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    SQLGUID guid = {};
    static_assert(sizeof guid == 16);
    const HRESULT hr = mhGetData(column, SQL_C_GUID, &guid, sizeof guid);
    // A NULL column is no error here: the caller gets S_OK and a null array.
    if (hr == E_DB_UNEXPECTED_NULL) return S_OK;
    if (FAILED(hr)) return hr;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, sizeof guid);
    if (!array) return E_OUTOFMEMORY;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return E_OUTOFMEMORY;
    }
    // The bytes are copied as they lie in the structure. On a little-endian machine a GUID that
    // begins 00112233 is stored as 33 22 11 00.
    std::memcpy(data, &guid, sizeof guid);
    // The array must be unlocked before it is handed over, or the caller could not destroy it.
    SafeArrayUnaccessData(array);
    *value = array;
    return S_OK;
}

// Callers have to look at *hasRow: the end of the rows gives S_OK and a failed fetch S_FALSE, and
// neither counts as FAILED.
HRESULT CDbDirectAccessResultImpl::Fetch(VARIANT_BOOL* hasRow) {
    if (!hasRow) return E_POINTER;
    *hasRow = VARIANT_FALSE;
    if (mpStatement() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    const SQLRETURN rc = SQLFetch(mpStatement());
    if (rc == SQL_NO_DATA) return S_OK;
    // A failed fetch ends the rows quietly: a call that yields no result set fails here.
    if (rc == SQL_ERROR) return S_FALSE;
    const HRESULT hr = MapOdbcResult(rc, mpConnection(), mpStatement());
    if (FAILED(hr)) return hr;
    *hasRow = VARIANT_TRUE;
    return S_OK;
}

HRESULT CDbDirectAccessResultImpl::MoreResults(VARIANT_BOOL* hasMore) {
    if (!hasMore) return E_POINTER;
    *hasMore = VARIANT_FALSE;
    if (mpStatement() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    for (;;) {
        const SQLRETURN rc = SQLMoreResults(mpStatement());
        if (rc == SQL_NO_DATA) return S_OK;
        const HRESULT hr = MapOdbcResult(rc, mpConnection(), mpStatement());
        if (FAILED(hr)) return hr;
        SQLSMALLINT columns = 0;
        // With the flag set, an INSERT followed by a SELECT takes one call to reach the rows. A
        // result whose column count cannot be read is not skipped. The result that is current
        // after mhOpen is not checked here.
        if (skipResultsWithoutColumns_ && SQL_SUCCEEDED(SQLNumResultCols(mpStatement(), &columns)) && columns == 0)
            continue;
        *hasMore = VARIANT_TRUE;
        return S_OK;
    }
}

HRESULT CDbDirectAccessResultImpl::GetString(int row, unsigned column, BSTR* value) {
    if (!value) return E_POINTER;
    *value = SysAllocString(L"");
    if (HRESULT hr = mhFetchRow(row); FAILED(hr)) return hr;
    // The placeholder is freed first because the forward overload overwrites the pointer. If the
    // row cannot be reached, the caller keeps the empty string.
    SysFreeString(*value);
    *value = nullptr;
    return GetString(column, value);
}

HRESULT CDbDirectAccessResultImpl::GetDate(int row, unsigned column, DATE* value) {
    if (!value) return E_POINTER;
    *value = 0.0;
    // S_FALSE for a row past the end is not FAILED, so the read still runs and its code is what
    // the caller gets.
    if (HRESULT hr = mhFetchRow(row); FAILED(hr)) return hr;
    return GetDate(column, value);
}

HRESULT CDbDirectAccessResultImpl::GetBool(int row, unsigned column, VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    *value = VARIANT_FALSE;
    if (HRESULT hr = mhFetchRow(row); FAILED(hr)) return hr;
    return GetBool(column, value);
}

HRESULT CDbDirectAccessResultImpl::GetLong(int row, unsigned column, LONG* value) {
    if (!value) return E_POINTER;
    // If positioning fails, *value is not written.
    if (HRESULT hr = mhFetchRow(row); FAILED(hr)) return hr;
    return GetLong(column, value);
}

HRESULT CDbDirectAccessResultImpl::GetInt64(int row, unsigned column, LONGLONG* value) {
    if (!value) return E_POINTER;
    if (HRESULT hr = mhFetchRow(row); FAILED(hr)) return hr;
    return GetInt64(column, value);
}

HRESULT CDbDirectAccessResultImpl::GetGuid(int row, unsigned column, SAFEARRAY** value) {
    if (!value) return E_POINTER;
    if (HRESULT hr = mhFetchRow(row); FAILED(hr)) return hr;
    return GetGuid(column, value);
}
