#pragma once
// One statement of the stored-procedure library with its values bound as parameters
// (SQLBindParameter), never spliced into its text, on the connection of a manager. The text
// marks each value with '?' and is sent as it stands (no dialect translation): write it so
// that every supported server reads it alike. Rows are read forward, columns numbered from 1.
//
//     BoundStatement statement(*manager->mpoConnectionImpl());
//     statement.mvBindInt(listId);
//     statement.mvBindText(name);
//     HRESULT hr = statement.mhExecute(L"SELECT Value FROM T WHERE ListId = ? AND Name = ?");
//     while (SUCCEEDED(hr = statement.mhFetch(&hasRow)) && hasRow) statement.mhGetText(1, &value);
//
// Failures are the database layer's codes (MapOdbcResult): a refused statement, a value that
// does not fit its column, a lost link (E_DB_LINK_FAILURE). Every value is copied when it is
// bound and kept until mvReset or the object's end, so callers may pass temporaries. One
// thread uses the object. It may outlive its connection's close or the connection object:
// its statement is freed by the close, and every call then fails with E_DB_ACCESS.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "foundation/odbc/db_direct_access_impl.h"
#include "foundation/odbc/odbc_statement.h"
#include "platform/core/wiping_string.h"

class BoundStatement {
public:
    explicit BoundStatement(CDbDirectAccessImpl& connection) : statement_(&connection) {}
    ~BoundStatement();
    BoundStatement(const BoundStatement&) = delete;
    BoundStatement& operator=(const BoundStatement&) = delete;

    // The next parameter, in the order of the markers.
    void mvBindText(std::wstring_view value);
    void mvBindInt(int32_t value);
    void mvBindNull();

    // Runs `sql` with the bound values; a statement run before on this object is closed first.
    HRESULT mhExecute(const wchar_t* sql);
    // Moves to the next row; *hasRow false at the end.
    HRESULT mhFetch(bool* hasRow);
    // Moves to the statement's next result; *hasMore false when there is none.
    HRESULT mhMoreResults(bool* hasMore);
    // Column values of the current row. NULL gives an empty text or 0 with *isNull true.
    HRESULT mhGetText(unsigned column, std::wstring* value, bool* isNull = nullptr);
    // The same for a column that holds a password: no copy of it is left in freed memory.
    HRESULT mhGetSecretText(unsigned column, platform::WipingWString* value, bool* isNull = nullptr);
    HRESULT mhGetInt(unsigned column, int32_t* value, bool* isNull = nullptr);
    // Rows the last statement changed; -1 when the driver cannot tell.
    HRESULT mhAffectedRows(int64_t* count);

    // Closes the statement and forgets every bound value, for the next statement.
    void mvReset();

private:
    template <class Units>
    HRESULT mhReadUnits(unsigned column, Units& units, bool* isNull);

    struct Parameter {
        enum class Kind { eText, eInt, eNull } kind;
        std::u16string text;
        int32_t number = 0;
        SQLLEN indicator = 0;
    };

    OdbcStatement statement_;
    std::deque<Parameter> parameters_;  // a deque keeps each bound buffer where it is
};

// The connection's manual-commit scope: everything run on the connection between the
// object's making and mhCommit is one transaction; leaving the scope without a commit rolls
// it back. Autocommit is back on at the end in either case. One at a time per connection; a
// connection closed or destroyed before the scope's end has rolled the transaction back
// itself, and the end then does nothing.
class BoundTransaction {
public:
    explicit BoundTransaction(CDbDirectAccessImpl& connection);
    ~BoundTransaction();
    BoundTransaction(const BoundTransaction&) = delete;
    BoundTransaction& operator=(const BoundTransaction&) = delete;

    // The result of switching autocommit off; nothing is done in a transaction that failed.
    HRESULT mhBegun() const { return begun_; }
    HRESULT mhCommit();

private:
    SQLHDBC mpHandle() const { return link_.owner() ? link_.owner()->mpConnection() : SQL_NULL_HDBC; }

    // Never holds a statement: it only tells whether the connection object is still alive.
    OdbcStatement link_;
    HRESULT begun_;
    bool open_ = false;
};
