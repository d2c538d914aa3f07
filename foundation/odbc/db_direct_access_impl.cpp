#include "foundation/odbc/db_direct_access_impl.h"

#include <new>
#include <utility>

#include "foundation/odbc/db_direct_access_result_impl.h"
#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/module_lock.h"
#include "foundation/odbc/odbc_result_map.h"
#include "foundation/odbc/statement_timeout.h"
#include "platform/core/casefold.h"
#include "platform/core/utf16.h"
#include "platform/core/secure_wipe.h"
#include "platform/core/wiping_string.h"

namespace {

// Seconds the driver may take to log in.
constexpr SQLULEN kLoginTimeoutSeconds = 15;
// The SQL Server driver's bulk-copy switch.
constexpr SQLINTEGER kSqlCoptSsBcp = 1219;
constexpr SQLSMALLINT kConnectionOutChars = 512;

// Counts the input parameters of a procedure in the current database; the name is bound, so
// it never becomes part of the statement text.
constexpr const char16_t* kCountParametersSql =
    u"SELECT COUNT(*) FROM information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = DATABASE() "
    u"AND SPECIFIC_NAME = ? AND ROUTINE_TYPE = 'PROCEDURE'";

template <class Units16>
SQLWCHAR* Units(Units16& text) {
    return reinterpret_cast<SQLWCHAR*>(text.data());
}

// A statement handle that is freed when it goes out of scope, unless released.
class StatementGuard {
public:
    StatementGuard() = default;
    ~StatementGuard() {
        if (handle_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
    }
    StatementGuard(const StatementGuard&) = delete;
    StatementGuard& operator=(const StatementGuard&) = delete;
    SQLHSTMT* out() { return &handle_; }
    SQLHSTMT get() const { return handle_; }
    SQLHSTMT release() { return std::exchange(handle_, nullptr); }

private:
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

}  // namespace

CDbDirectAccessImpl::CDbDirectAccessImpl()
    : dialect_(SqlDialect::FromSettings()), statementTimeout_(SqlStatementTimeoutFromSettings()) {
    LockModule();
}

CDbDirectAccessImpl::~CDbDirectAccessImpl() {
    mhDisconnect();
    for (OdbcStatement* statement : statements_) statement->mvConnectionGone();
    UnlockModule();
}

void CDbDirectAccessImpl::mvDetachStatement(OdbcStatement* statement) {
    std::erase(statements_, statement);
}

HRESULT CDbDirectAccessImpl::CreateInstance(CDbDirectAccessImpl** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    try {
        *object = new CDbDirectAccessImpl();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CDbDirectAccessImpl::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == uuidof<IDbDirectAccess>()) {
        *object = static_cast<IDbDirectAccess*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CDbDirectAccessImpl::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CDbDirectAccessImpl::Release() {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CDbDirectAccessImpl::mhOpen(const wchar_t* server, const wchar_t* database, const wchar_t* user,
                                    const wchar_t* password, int trusted) {
    if (connection_ != SQL_NULL_HDBC) mhDisconnect();

    auto fail = [this](HRESULT hr) {
        mvFreeHandles();
        return hr;
    };

    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_);
    if (HRESULT hr = MapOdbcResult(rc, SQL_NULL_HDBC, SQL_NULL_HSTMT); FAILED(hr)) {
        environment_ = SQL_NULL_HENV;
        return fail(hr);
    }
    rc = SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3_80), 0);
    if (HRESULT hr = MapOdbcResult(rc, SQL_NULL_HDBC, SQL_NULL_HSTMT); FAILED(hr)) return fail(hr);
    rc = SQLAllocHandle(SQL_HANDLE_DBC, environment_, &connection_);
    if (HRESULT hr = MapOdbcResult(rc, SQL_NULL_HDBC, SQL_NULL_HSTMT); FAILED(hr)) {
        connection_ = SQL_NULL_HDBC;
        return fail(hr);
    }
    rc = SQLSetConnectAttrW(connection_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds),
                            SQL_IS_INTEGER);
    if (HRESULT hr = MapOdbcResult(rc, connection_, SQL_NULL_HSTMT); FAILED(hr)) return fail(hr);
    // The switch means something only to the SQL Server driver; another driver might read the
    // same number as an attribute of its own.
    if (dialect_.mbSetsBulkCopySwitch()) {
        rc = SQLSetConnectAttrW(connection_, kSqlCoptSsBcp, reinterpret_cast<SQLPOINTER>(1), SQL_IS_INTEGER);
        if (HRESULT hr = MapOdbcResult(rc, connection_, SQL_NULL_HSTMT); FAILED(hr)) return fail(hr);
    }

    auto text = [](const wchar_t* p) { return p ? std::wstring_view(p) : std::wstring_view(); };
    platform::WipingWString wide;
    if (HRESULT hr = dialect_.mhConnectionString(text(server), text(database), text(user), text(password),
                                                 trusted != 0, wide, statementTimeout_);
        FAILED(hr))
        return fail(hr);
    // Converted unit by unit into a wiping string, so that no plain copy of the whole text is
    // made; every form of the text is wiped as soon as the driver has it.
    platform::WipingU16String units;
    units.reserve(platform::Utf16Length(wide) + 1);
    for (const wchar_t& c : wide) units += platform::ToUtf16(std::wstring_view(&c, 1));
    wide.Wipe();
    SQLWCHAR echo[kConnectionOutChars] = {};
    SQLSMALLINT echoLength = 0;
    rc = SQLDriverConnectW(connection_, nullptr, Units(units), SQL_NTS, echo, kConnectionOutChars, &echoLength,
                           SQL_DRIVER_NOPROMPT);
    units.Wipe();
    platform::SecureWipe(echo, sizeof echo);
    if (HRESULT hr = MapOdbcResult(rc, connection_, SQL_NULL_HSTMT); FAILED(hr)) return fail(hr);

    if (const wchar_t* setup = dialect_.mpSessionSetup()) {
        SQLHSTMT statement = SQL_NULL_HSTMT;
        if (HRESULT hr = mhExecuteStatement(setup, &statement); FAILED(hr)) {
            SQLDisconnect(connection_);
            return fail(hr);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
    }

    parameterCounts_.clear();
    currentDatabase_ = text(database);
    currentDatabaseKnown_ = !currentDatabase_.empty();
    server_ = text(server);
    database_ = text(database);
    user_ = text(user);
    password_ = text(password);
    return S_OK;
}

HRESULT CDbDirectAccessImpl::mhDisconnect() {
    HRESULT result = S_OK;
    if (executeStatement_ != SQL_NULL_HSTMT) {
        SQLFreeHandle(SQL_HANDLE_STMT, executeStatement_);
        executeStatement_ = SQL_NULL_HSTMT;
    }
    // The driver frees every statement of the connection with it; freeing them here first
    // leaves no holder with a handle that is gone.
    for (OdbcStatement* statement : statements_) statement->mvConnectionClosing();
    parameterCounts_.clear();
    currentDatabaseKnown_ = false;
    currentDatabase_.clear();
    if (connection_ != SQL_NULL_HDBC) {
        result = MapOdbcResult(SQLDisconnect(connection_), connection_, SQL_NULL_HSTMT);
        if (SUCCEEDED(result)) result = MapOdbcResult(SQLFreeHandle(SQL_HANDLE_DBC, connection_), SQL_NULL_HDBC, SQL_NULL_HSTMT);
        connection_ = SQL_NULL_HDBC;
    }
    if (environment_ != SQL_NULL_HENV) {
        const HRESULT hr = MapOdbcResult(SQLFreeHandle(SQL_HANDLE_ENV, environment_), SQL_NULL_HDBC, SQL_NULL_HSTMT);
        environment_ = SQL_NULL_HENV;
        if (FAILED(hr)) result = hr;
    }
    mvClearTexts();
    return result;
}

HRESULT CDbDirectAccessImpl::mhAllocateStatement(SQLHSTMT* statement) {
    *statement = SQL_NULL_HSTMT;
    if (connection_ == SQL_NULL_HDBC) return E_DB_ACCESS;
    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, connection_, statement);
    // The connection's diagnostics tell why: a link the driver knows to be gone says so here.
    if (HRESULT hr = MapOdbcResult(rc, connection_, SQL_NULL_HSTMT); FAILED(hr)) {
        *statement = SQL_NULL_HSTMT;
        return hr;
    }
    // A driver without statement time-outs says so and runs on; with MariaDB the connection's
    // read and write time-outs bound the wait instead.
    SQLSetStmtAttrW(*statement, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN{statementTimeout_}),
                    SQL_IS_UINTEGER);
    return S_OK;
}

void CDbDirectAccessImpl::mvFreeHandles() {
    if (connection_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    if (environment_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
    connection_ = SQL_NULL_HDBC;
    environment_ = SQL_NULL_HENV;
}

void CDbDirectAccessImpl::mvClearTexts() {
    server_.clear();
    database_.clear();
    user_.clear();
    password_.Wipe();
}

HRESULT CDbDirectAccessImpl::mhTranslate(const wchar_t* sql, std::wstring& out, ProcedureKey* procedure) {
    if (!sql) return E_POINTER;
    if (procedure) procedure->first.clear(), procedure->second.clear();
    return dialect_.mhTranslate(
        sql,
        [this, procedure](std::wstring_view name, int& declared) { return mhCountParameters(name, declared, procedure); },
        out);
}

HRESULT CDbDirectAccessImpl::mhCountParameters(std::wstring_view procedure, int& declared, ProcedureKey* key) {
    if (!currentDatabaseKnown_) return mhCountParametersOnServer(procedure, declared);
    ProcedureKey entry(currentDatabase_, platform::UpperCase(procedure));
    if (auto found = parameterCounts_.find(entry); found != parameterCounts_.end()) {
        declared = found->second;
    } else {
        if (HRESULT hr = mhCountParametersOnServer(procedure, declared); FAILED(hr)) return hr;
        parameterCounts_.emplace(entry, declared);
    }
    if (key) *key = std::move(entry);
    return S_OK;
}

HRESULT CDbDirectAccessImpl::mhCountParametersOnServer(std::wstring_view procedure, int& declared) {
    declared = 0;
    StatementGuard statement;
    if (HRESULT hr = mhAllocateStatement(statement.out()); FAILED(hr)) return hr;
    SQLRETURN rc;
    std::u16string name = platform::ToUtf16(procedure);
    SQLLEN nameBytes = static_cast<SQLLEN>(name.size() * sizeof(char16_t));
    rc = SQLBindParameter(statement.get(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                          name.empty() ? 1 : name.size(), 0, Units(name), nameBytes, &nameBytes);
    if (HRESULT hr = MapOdbcResult(rc, connection_, statement.get()); FAILED(hr)) return hr;
    std::u16string sql = kCountParametersSql;
    rc = SQLExecDirectW(statement.get(), Units(sql), SQL_NTS);
    if (HRESULT hr = MapOdbcResult(rc, connection_, statement.get()); FAILED(hr)) return hr;
    rc = SQLFetch(statement.get());
    HRESULT hr = MapOdbcResult(rc, connection_, statement.get());
    if (FAILED(hr) || hr == S_FALSE) return FAILED(hr) ? hr : E_DB_ACCESS;
    SQLINTEGER count = 0;
    rc = SQLGetData(statement.get(), 1, SQL_C_SLONG, &count, sizeof count, nullptr);
    if (hr = MapOdbcResult(rc, connection_, statement.get()); FAILED(hr)) return hr;
    declared = count;
    return S_OK;
}

void CDbDirectAccessImpl::mvAfterStatement(HRESULT result, const std::wstring& sent, const ProcedureKey* procedure) {
    if (FAILED(result)) {
        // The procedure may have been altered or dropped since its parameters were counted.
        if (procedure && !procedure->second.empty()) parameterCounts_.erase(*procedure);
        return;
    }
    std::wstring database;
    switch (SqlDialect::ReadUseTarget(sent, database)) {
    case SqlDialect::UseTarget::eNotUse:
        break;
    case SqlDialect::UseTarget::eUse:
        currentDatabase_ = std::move(database);
        currentDatabaseKnown_ = true;
        break;
    case SqlDialect::UseTarget::eUseUnknown:
        currentDatabaseKnown_ = false;
        break;
    }
}

HRESULT CDbDirectAccessImpl::mhExecuteStatement(const wchar_t* sql, SQLHSTMT* statement) {
    if (!statement) return E_POINTER;
    *statement = SQL_NULL_HSTMT;
    if (connection_ == SQL_NULL_HDBC) return E_DB_ACCESS;
    std::wstring text;
    ProcedureKey procedure;
    if (HRESULT hr = mhTranslate(sql, text, &procedure); FAILED(hr)) return hr;

    StatementGuard guard;
    if (HRESULT hr = mhAllocateStatement(guard.out()); FAILED(hr)) return hr;
    std::u16string units = platform::ToUtf16(text);
    const SQLRETURN rc = SQLExecDirectW(guard.get(), Units(units), SQL_NTS);
    const HRESULT hr = MapOdbcResult(rc, connection_, guard.get());
    mvAfterStatement(hr, text, &procedure);
    if (FAILED(hr)) return hr;
    *statement = guard.release();
    return S_OK;
}

HRESULT CDbDirectAccessImpl::mhRunOnReusedStatement(const std::wstring& sql) {
    if (executeStatement_ == SQL_NULL_HSTMT)
        if (HRESULT hr = mhAllocateStatement(&executeStatement_); FAILED(hr)) return hr;
    std::u16string units = platform::ToUtf16(sql);
    const SQLRETURN rc = SQLExecDirectW(executeStatement_, Units(units), SQL_NTS);
    const HRESULT hr = MapOdbcResult(rc, connection_, executeStatement_);
    // Rows and further result sets the statement made are discarded, and the handle is ready
    // for the next statement.
    SQLFreeStmt(executeStatement_, SQL_CLOSE);
    return hr;
}

HRESULT CDbDirectAccessImpl::Execute(const wchar_t* sql) {
    if (connection_ == SQL_NULL_HDBC) return E_DB_ACCESS;
    std::wstring text;
    ProcedureKey procedure;
    if (HRESULT hr = mhTranslate(sql, text, &procedure); FAILED(hr)) return hr;
    const HRESULT hr = mhRunOnReusedStatement(text);
    mvAfterStatement(hr, text, &procedure);
    return hr;
}

HRESULT CDbDirectAccessImpl::Query(const wchar_t* sql, IDbDirectAccessResult** result) {
    return mhQuery(sql, false, result);
}

HRESULT CDbDirectAccessImpl::mhQueryPrepared(const wchar_t* sql, IDbDirectAccessResult** result) {
    return mhQuery(sql, true, result);
}

HRESULT CDbDirectAccessImpl::mhQuery(const wchar_t* sql, bool prepared, IDbDirectAccessResult** result) {
    if (connection_ == SQL_NULL_HDBC) return E_DB_ACCESS;
    if (!result) return E_POINTER;
    *result = nullptr;

    CDbDirectAccessResultImpl* object = nullptr;
    if (HRESULT hr = CDbDirectAccessResultImpl::CreateInstance(&object); FAILED(hr)) return hr;
    object->AddRef();
    object->mvSetDialect(dialect_);
    std::wstring text;
    ProcedureKey procedure;
    HRESULT hr = mhTranslate(sql, text, &procedure);
    if (SUCCEEDED(hr)) {
        hr = object->mhOpen(*this, text.c_str(), prepared);
        mvAfterStatement(hr, text, &procedure);
    }
    if (FAILED(hr)) {
        object->Release();
        return hr;
    }
    *result = static_cast<IDbDirectAccessResult*>(object);
    return S_OK;
}
