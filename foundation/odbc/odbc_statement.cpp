#include "foundation/odbc/odbc_statement.h"

#include "foundation/odbc/db_direct_access_impl.h"
#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/odbc_result_map.h"

OdbcStatement::OdbcStatement(CDbDirectAccessImpl* connection) : owner_(connection) {
    if (owner_) owner_->mvAttachStatement(this);
}

OdbcStatement::~OdbcStatement() {
    mvFree();
    if (owner_) owner_->mvDetachStatement(this);
}

HRESULT OdbcStatement::mhAllocate() {
    mvFree();
    SQLHDBC handle = owner_ ? owner_->mpConnection() : SQL_NULL_HDBC;
    if (handle == SQL_NULL_HDBC) return E_DB_ACCESS;
    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, handle, &statement_);
    // The connection's diagnostics tell why: a link the driver knows to be gone says so here.
    if (HRESULT hr = MapOdbcResult(rc, handle, SQL_NULL_HSTMT); FAILED(hr)) {
        statement_ = SQL_NULL_HSTMT;
        return hr;
    }
    return S_OK;
}

void OdbcStatement::mvFree() {
    if (statement_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, statement_);
    statement_ = SQL_NULL_HSTMT;
}

SQLHDBC OdbcStatement::connection() const {
    return statement_ != SQL_NULL_HSTMT && owner_ ? owner_->mpConnection() : SQL_NULL_HDBC;
}

void OdbcStatement::mvConnectionGone() {
    mvFree();
    owner_ = nullptr;
}
