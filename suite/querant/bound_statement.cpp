#include "suite/querant/bound_statement.h"

#include <memory>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/odbc_result_map.h"
#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"

namespace {

// Longer texts go as long data, which the drivers take without a declared size limit.
constexpr SQLULEN kMaxShortText = 4000;

}  // namespace

BoundStatement::~BoundStatement() = default;

// Kept as UTF-16 because the driver is given 16-bit units, whatever the width of wchar_t.
void BoundStatement::mvBindText(std::wstring_view value) {
    parameters_.push_back({Parameter::Kind::eText, platform::ToUtf16(value), 0, 0});
}

void BoundStatement::mvBindInt(int32_t value) { parameters_.push_back({Parameter::Kind::eInt, {}, value, 0}); }

void BoundStatement::mvBindNull() { parameters_.push_back({Parameter::Kind::eNull, {}, 0, SQL_NULL_DATA}); }

void BoundStatement::mvReset() {
    statement_.mvFree();
    parameters_.clear();
}

HRESULT BoundStatement::mhExecute(const wchar_t* sql) {
    if (HRESULT hr = statement_.mhAllocate(); FAILED(hr)) return hr;
    SQLHDBC connection = statement_.connection();
    SQLHSTMT statement = statement_.get();
    SQLUSMALLINT number = 0;
    for (Parameter& parameter : parameters_) {
        ++number;
        SQLRETURN rc;
        switch (parameter.kind) {
            case Parameter::Kind::eText: {
                const SQLULEN units = parameter.text.size();
                parameter.indicator = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
                rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      units > kMaxShortText ? SQL_WLONGVARCHAR : SQL_WVARCHAR, units ? units : 1,
                                      0, const_cast<char16_t*>(parameter.text.data()), parameter.indicator,
                                      &parameter.indicator);
                break;
            }
            case Parameter::Kind::eInt:
                rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                      &parameter.number, 0, nullptr);
                break;
            case Parameter::Kind::eNull:
            default:
                parameter.indicator = SQL_NULL_DATA;
                rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr,
                                      0, &parameter.indicator);
                break;
        }
        if (HRESULT hr = MapOdbcResult(rc, connection, statement); FAILED(hr)) return hr;
    }
    const std::u16string text = platform::ToUtf16(sql ? sql : L"");
    const SQLRETURN rc =
        SQLExecDirectW(statement, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(text.c_str())), SQL_NTS);
    // A statement that touches no row answers SQL_NO_DATA: that is no failure.
    if (rc == SQL_NO_DATA) return S_OK;
    return MapOdbcResult(rc, connection, statement);
}

HRESULT BoundStatement::mhFetch(bool* hasRow) {
    *hasRow = false;
    if (statement_.get() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    const SQLRETURN rc = SQLFetch(statement_.get());
    if (rc == SQL_NO_DATA) return S_OK;
    HRESULT hr = MapOdbcResult(rc, statement_.connection(), statement_.get());
    if (SUCCEEDED(hr)) *hasRow = true;
    return hr;
}

HRESULT BoundStatement::mhMoreResults(bool* hasMore) {
    *hasMore = false;
    if (statement_.get() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    const SQLRETURN rc = SQLMoreResults(statement_.get());
    if (rc == SQL_NO_DATA) return S_OK;
    HRESULT hr = MapOdbcResult(rc, statement_.connection(), statement_.get());
    if (SUCCEEDED(hr)) *hasMore = true;
    return hr;
}

namespace {

// A buffer for the parts of a text, wiped however the read ends: the text may be a password.
struct PartBuffer {
    static constexpr size_t kUnits = 1024;
    char16_t units[kUnits] = {};
    ~PartBuffer() { platform::SecureWipe(units, sizeof units); }
};

}  // namespace

// Reads every part of the column's text into `units`, which is left empty for NULL.
template <class Units>
HRESULT BoundStatement::mhReadUnits(unsigned column, Units& units, bool* isNull) {
    if (isNull) *isNull = false;
    if (statement_.get() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    auto buffer = std::make_unique<PartBuffer>();
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(statement_.get(), static_cast<SQLUSMALLINT>(column), SQL_C_WCHAR, buffer->units,
                                        static_cast<SQLLEN>(sizeof buffer->units), &indicator);
        if (rc == SQL_NO_DATA) break;  // every part was read
        if (HRESULT hr = MapOdbcResult(rc, statement_.connection(), statement_.get()); FAILED(hr)) return hr;
        if (indicator == SQL_NULL_DATA) {
            if (isNull) *isNull = true;
            units.clear();
            return S_OK;
        }
        // A part that filled the buffer ends with a terminator the driver wrote.
        const size_t whole = PartBuffer::kUnits - 1;
        if (rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL ||
                                            static_cast<size_t>(indicator) / sizeof(char16_t) > whole)) {
            units.append(buffer->units, whole);
            continue;
        }
        units.append(buffer->units, static_cast<size_t>(indicator) / sizeof(char16_t));
        break;
    }
    return S_OK;
}

// NULL and an empty text both give "", so only isNull tells them apart. Read a column once per
// row: a second read finds no data left and also gives "".
HRESULT BoundStatement::mhGetText(unsigned column, std::wstring* value, bool* isNull) {
    value->clear();
    std::u16string units;
    if (HRESULT hr = mhReadUnits(column, units, isNull); FAILED(hr)) return hr;
    *value = platform::FromUtf16(units);
    return S_OK;
}

// Reads as mhGetText does, but through buffers that are wiped on success and failure alike. The
// old value is wiped first, so a failed read leaves no earlier secret in it.
HRESULT BoundStatement::mhGetSecretText(unsigned column, platform::WipingWString* value, bool* isNull) {
    value->Wipe();
    platform::WipingU16String units;
    if (HRESULT hr = mhReadUnits(column, units, isNull); FAILED(hr)) return hr;
    // The decoded form never outgrows the size it is made with, so wiping it leaves no copy.
    std::wstring text = platform::FromUtf16(units);
    platform::WipeOnExit wipeText(text);
    *value = std::wstring_view(text);
    return S_OK;
}

HRESULT BoundStatement::mhGetInt(unsigned column, int32_t* value, bool* isNull) {
    *value = 0;
    if (isNull) *isNull = false;
    if (statement_.get() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    SQLINTEGER number = 0;
    SQLLEN indicator = 0;
    const SQLRETURN rc =
        SQLGetData(statement_.get(), static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &number, sizeof number, &indicator);
    if (HRESULT hr = MapOdbcResult(rc, statement_.connection(), statement_.get()); FAILED(hr)) return hr;
    if (indicator == SQL_NULL_DATA) {
        if (isNull) *isNull = true;
        return S_OK;
    }
    *value = number;
    return S_OK;
}

HRESULT BoundStatement::mhAffectedRows(int64_t* count) {
    *count = -1;
    if (statement_.get() == SQL_NULL_HSTMT) return E_DB_ACCESS;
    SQLLEN rows = -1;
    if (HRESULT hr = MapOdbcResult(SQLRowCount(statement_.get(), &rows), statement_.connection(), statement_.get()); FAILED(hr))
        return hr;
    *count = rows;
    return S_OK;
}

BoundTransaction::BoundTransaction(CDbDirectAccessImpl& connection) : link_(&connection) {
    SQLHDBC handle = mpHandle();
    begun_ = handle == SQL_NULL_HDBC
                 ? E_DB_ACCESS
                 : MapOdbcResult(SQLSetConnectAttrW(handle, SQL_ATTR_AUTOCOMMIT,
                                                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
                                 handle, SQL_NULL_HSTMT);
    open_ = SUCCEEDED(begun_);
}

BoundTransaction::~BoundTransaction() {
    SQLHDBC handle = mpHandle();
    if (handle == SQL_NULL_HDBC) return;
    if (open_) SQLEndTran(SQL_HANDLE_DBC, handle, SQL_ROLLBACK);
    if (SUCCEEDED(begun_))
        SQLSetConnectAttrW(handle, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

HRESULT BoundTransaction::mhCommit() {
    if (!open_) return FAILED(begun_) ? begun_ : E_UNEXPECTED;
    SQLHDBC handle = mpHandle();
    const HRESULT hr = MapOdbcResult(SQLEndTran(SQL_HANDLE_DBC, handle, SQL_COMMIT), handle, SQL_NULL_HSTMT);
    if (SUCCEEDED(hr)) open_ = false;
    return hr;
}
