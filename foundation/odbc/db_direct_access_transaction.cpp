/*
 * Runs a transaction by switching the connection's ODBC autocommit off at the start and on again
 * at the end; commit and rollback share one ending path and differ only in the completion code.
 */
#include "foundation/odbc/db_direct_access_impl.h"
#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/odbc_result_map.h"

namespace {

SQLRETURN SetAutocommit(SQLHDBC connection, SQLULEN mode) {
    return SQLSetConnectAttrW(connection, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), SQL_IS_UINTEGER);
}

}  // namespace

HRESULT CDbDirectAccessImpl::BeginTransaction() {
    if (connection_ == SQL_NULL_HDBC) return E_DB_ACCESS;
    return MapOdbcResult(SetAutocommit(connection_, SQL_AUTOCOMMIT_OFF), connection_, SQL_NULL_HSTMT);
}

HRESULT CDbDirectAccessImpl::CommitTransaction() { return mhEndTransaction(SQL_COMMIT); }

HRESULT CDbDirectAccessImpl::RollbackTransaction() { return mhEndTransaction(SQL_ROLLBACK); }

HRESULT CDbDirectAccessImpl::mhEndTransaction(SQLSMALLINT completion) {
    if (connection_ == SQL_NULL_HDBC) return E_DB_ACCESS;
    // Mapped before autocommit is touched, because the next ODBC call on the connection handle
    // discards the diagnostics that explain this failure.
    HRESULT hr = MapOdbcResult(SQLEndTran(SQL_HANDLE_DBC, connection_, completion), connection_, SQL_NULL_HSTMT);
    // Autocommit comes back even after a failed end, so later statements never join a
    // transaction that nobody will end.
    const HRESULT restored = MapOdbcResult(SetAutocommit(connection_, SQL_AUTOCOMMIT_ON), connection_, SQL_NULL_HSTMT);
    // A failed end outranks a failed restore, which is reported only when the end succeeded.
    return FAILED(hr) ? hr : restored == S_FALSE ? S_OK : restored;
}
