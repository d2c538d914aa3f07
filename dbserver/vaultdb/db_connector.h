#pragma once
// How SqlServerConnection makes, checks and closes its connections to a database server. The
// service uses OdbcConnector(), which makes CDbDirectAccessImpl objects; tests put a recording
// connector in its place. A connector is shared by the connections that use it and must
// outlive them; the ODBC one is stateless and may be used from any thread.
#include "foundation/odbc/db_direct_access.h"
#include "platform/atl/cstring.h"
#include "platform/com/com_ptr.h"

class IDbConnector {
public:
    virtual ~IDbConnector() = default;

    // A new connection to `server` (no database: the login's default), not trusted. On
    // success S_OK and `connection` holds the one reference; on failure the code and
    // `connection` is null, the object made for the attempt being destroyed.
    virtual HRESULT mhOpen(const CString& server, const CString& user, const CString& password,
                           CComPtr<IDbDirectAccess>& connection) = 0;
    // Whether the connection still has its connection handle.
    virtual bool mbHasConnectionHandle(IDbDirectAccess* connection) = 0;
    // Closes the connection and frees its handles; the object stays alive.
    virtual HRESULT mhDisconnect(IDbDirectAccess* connection) = 0;
};

IDbConnector& OdbcConnector();
