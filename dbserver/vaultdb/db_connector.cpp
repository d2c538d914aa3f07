/*
 * Opens, checks and closes ODBC connections by working on the CDbDirectAccessImpl object behind
 * each IDbDirectAccess pointer, so mbHasConnectionHandle and mhDisconnect must be given only
 * pointers to such objects, as mhOpen makes them.
 */
#include "dbserver/vaultdb/db_connector.h"

#include "foundation/odbc/db_direct_access_impl.h"

namespace {

class OdbcDbConnector final : public IDbConnector {
public:
    HRESULT mhOpen(const CString& server, const CString& user, const CString& password,
                   CComPtr<IDbDirectAccess>& connection) override {
        connection.Release();
        CDbDirectAccessImpl* raw = nullptr;
        if (HRESULT hr = CDbDirectAccessImpl::CreateInstance(&raw); FAILED(hr)) return hr;
        // The smart pointer holds the new object from here, so a failed open below releases it on
        // return while `connection` stays null.
        CComPtr<CDbDirectAccessImpl> object(raw);
        if (HRESULT hr = object->mhOpen(server, L"", user, password, 0); FAILED(hr)) return hr;
        connection = static_cast<IDbDirectAccess*>(object);
        return S_OK;
    }

    bool mbHasConnectionHandle(IDbDirectAccess* connection) override {
        auto* object = static_cast<CDbDirectAccessImpl*>(connection);
        return object && object->mpConnection() != SQL_NULL_HDBC;
    }

    HRESULT mhDisconnect(IDbDirectAccess* connection) override {
        auto* object = static_cast<CDbDirectAccessImpl*>(connection);
        return object ? object->mhDisconnect() : S_OK;
    }
};

}  // namespace

IDbConnector& OdbcConnector() {
    static OdbcDbConnector connector;
    return connector;
}
