#pragma once
// A statement handle allocated on the connection of one CDbDirectAccessImpl, made safe against
// every order of close, disconnect and destruction. The connection knows each of these objects
// from its making to its end: a disconnect frees their statement handles first (the driver
// would free them with the connection and leave them dangling), and the connection's
// destruction cuts the link, so that the object never reaches a freed handle or a destroyed
// connection. Afterwards every call on it fails with E_DB_ACCESS and calls no ODBC function.
//
// Threads: the object is used by the thread that uses its connection.
#include "foundation/odbc/odbc_api.h"
#include "platform/core/wintypes.h"

class CDbDirectAccessImpl;

class OdbcStatement {
public:
    // Registers with `connection`, which must be alive now; null makes an object that is
    // detached from the start.
    explicit OdbcStatement(CDbDirectAccessImpl* connection);
    ~OdbcStatement();
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

    // Frees a statement held before and allocates a new one on the connection. E_DB_ACCESS
    // when the connection is closed or gone; a failure of the allocation is mapped with the
    // connection's diagnostics. On failure no statement is held.
    HRESULT mhAllocate();
    // Frees the statement; nothing when none is held.
    void mvFree();

    // The statement; null when none is held.
    SQLHSTMT get() const { return statement_; }
    // The connection handle the statement runs on, for diagnostics; null while none is held.
    SQLHDBC connection() const;
    // The connection object; null once it is gone.
    CDbDirectAccessImpl* owner() const { return owner_; }

private:
    friend class CDbDirectAccessImpl;
    // Called by the connection before it disconnects, and when it is destroyed.
    void mvConnectionClosing() { mvFree(); }
    void mvConnectionGone();

    CDbDirectAccessImpl* owner_;
    SQLHSTMT statement_ = SQL_NULL_HSTMT;
};
