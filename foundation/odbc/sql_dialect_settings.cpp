#include "foundation/odbc/sql_dialect.h"

#include "foundation/registry/product.h"

SqlDialect SqlDialect::FromSettings() {
    // A value that cannot be read leaves its text empty, which means the default.
    CString dialect;
    CString driver;
    ReadRegString(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"SqlDialect", dialect);
    ReadRegString(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"OdbcDriver", driver);
    return SqlDialect(KindFromName(dialect.GetString()), std::wstring(driver.GetString(), driver.GetLength()));
}
