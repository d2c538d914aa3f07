/*
 * Ties a statement handle to its connection object: construction attaches, destruction frees the
 * handle before detaching, and mvFree nulls the handle so that repeated frees do nothing.
 */
#include "foundation/odbc/odbc_statement.h"

#include "foundation/odbc/db_direct_access_impl.h"
#include "foundation/odbc/db_errors.h"

OdbcStatement::OdbcStatement(CDbDirectAccessImpl* connection) : owner_(connection) {
    if (owner_) owner_->mvAttachStatement(this);
}

OdbcStatement::~OdbcStatement() {
    mvFree();
    if (owner_) owner_->mvDetachStatement(this);
}

HRESULT OdbcStatement::mhAllocate() {
    mvFree();
    if (!owner_) return E_DB_ACCESS;
    return owner_->mhAllocateStatement(&statement_);
}

void OdbcStatement::mvFree() {
    if (statement_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, statement_);
    statement_ = SQL_NULL_HSTMT;
}

SQLHDBC OdbcStatement::connection() const {
    return statement_ != SQL_NULL_HSTMT && owner_ ? owner_->mpConnection() : SQL_NULL_HDBC;
}

// The handle is freed first; with owner_ null, the destructor then skips the detach.
void OdbcStatement::mvConnectionGone() {
    mvFree();
    owner_ = nullptr;
}
