#pragma once
// The indexing service's class objects, for its in-process server's entry points and for the
// component's own tests.
#include "suite/indexing/index_admin.h"

// Makes a new AdminIndexServer and returns its interface `iid` (IUnknown, IDispatch,
// IAdminIndexServer or ISupportErrorInfo) with one reference. CLASS_E_CLASSNOTAVAILABLE for
// another class, E_NOINTERFACE, E_POINTER, E_OUTOFMEMORY.
HRESULT IndexServerCreateInstance(REFCLSID clsid, REFIID iid, void** object);
// The class object (IClassFactory) of CLSID_AdminIndexServer.
HRESULT IndexServerGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object is alive and the class object is not locked, else S_FALSE.
HRESULT IndexServerCanUnloadNow();
