#pragma once
// What the database layer must change to speak to another server than SQL Server. The
// system's own statement texts are written for SQL Server; with the dialect "SqlServer" (the
// default) every text and connection string goes to the driver exactly as written. With
// "MariaDB" a few forms are translated:
//   USE [name]            -> USE `name`   (']]' undoubled, '`' doubled); a bracketed name that
//                             is not well-formed is refused and never sent
//   EXEC name a, b        -> CALL name(a, b, NULL...), padded with NULL up to the parameters
//                             the procedure declares; arguments are split at commas outside
//                             '...' literals, and a ';', '"', '`', '#', "--" or "/*" outside
//                             them is refused
//   Server "host,port"    -> Server={host};Port=port
// and the session is set to NO_BACKSLASH_ESCAPES, so that string literals mean what they mean
// to SQL Server. Values are copied; a dialect is a plain value any thread may use.
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/winerror.h"
#include "platform/core/wiping_string.h"

enum class SqlDialectKind { eSqlServer, eMariaDb };

class SqlDialect {
public:
    // The driver the system uses when no other is configured.
    static constexpr const wchar_t* kDefaultDriver = L"ODBC Driver 17 for SQL Server";

    // Tells how many parameters a stored procedure of the current database declares.
    using ParameterCounter = std::function<HRESULT(std::wstring_view procedure, int& declared)>;

    // SQL Server through the default driver.
    SqlDialect();
    SqlDialect(SqlDialectKind kind, std::wstring driver);

    // The dialect and driver configured in the mail-service settings (values `SqlDialect` and
    // `OdbcDriver`); SQL Server and the default driver where a value is missing or empty.
    static SqlDialect FromSettings();
    // "MariaDB" (in any letter case) is MariaDB; anything else is SQL Server.
    static SqlDialectKind KindFromName(std::wstring_view name);

    SqlDialectKind kind() const { return kind_; }
    const std::wstring& driver() const { return driver_; }

    // The connection string for SQLDriverConnect: Driver, Server, Trusted_Connection,
    // Database, Uid and Pwd in this order, each value in braces with '}' doubled, an empty
    // value written as nothing. E_DB_ACCESS (nothing written) when a MariaDB server value has
    // a port that is not a number from 1 to 65535. `out` holds the password, so it is a
    // string that wipes itself.
    //
    // For MariaDB, when `timeoutSeconds` is not 0, the driver's READ_TIMEOUT and
    // WRITE_TIMEOUT of that many seconds follow.
    HRESULT mhConnectionString(std::wstring_view server, std::wstring_view database, std::wstring_view user,
                               std::wstring_view password, bool trusted, platform::WipingWString& out,
                               unsigned timeoutSeconds = 0) const;


    // The text to send for `sql`. S_OK with `out` set; E_DB_ACCESS for a USE or EXEC that
    // cannot be translated; a failure of `counter` is returned as it is. `counter` is asked
    // only for an EXEC under MariaDB.
    HRESULT mhTranslate(std::wstring_view sql, const ParameterCounter& counter, std::wstring& out) const;

    // What a statement as sent does to the current database: eNotUse for any other statement;
    // eUse with `database` set for "USE name" or "USE `name`" (blanks and one ';' may follow);
    // eUseUnknown for a USE whose target this cannot read.
    enum class UseTarget { eNotUse, eUse, eUseUnknown };
    static UseTarget ReadUseTarget(std::wstring_view sent, std::wstring& database);

    // Whether `c` may stand in a name written without quotes (letters, digits, '_' and '$'
    // of the ASCII range), the name of a procedure or database this reads or translates.
    static bool IsNameChar(wchar_t c);

    // A statement to run once right after connecting, or null when none is needed.
    const wchar_t* mpSessionSetup() const;

    // Whether the SQL Server driver's bulk-copy switch is set before connecting.
    bool mbSetsBulkCopySwitch() const { return kind_ == SqlDialectKind::eSqlServer; }

    // Whether a result without columns is a call's closing status rather than a result set
    // (MariaDB ends every CALL with one).
    bool mbSkipsResultsWithoutColumns() const { return kind_ == SqlDialectKind::eMariaDb; }

private:
    SqlDialectKind kind_;
    std::wstring driver_;
};
