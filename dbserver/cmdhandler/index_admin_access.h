#pragma once
// The helpers of the index commands: raising a failure with its text, reaching the indexing
// service's administration object, the default folder of a catalog, and the names the
// commands compare. Any thread may call them; the object they make belongs to the caller's
// thread.
#include <utility>

#include "platform/atl/cstring.h"
#include "platform/com/com_ptr.h"
#include "platform/core/wintypes.h"
#include "suite/indexing/index_admin.h"

// Whether the machine runs Windows NT 6 or later, fixed when the program starts; never here,
// so the creation failure's text goes without the hint about Windows features.
extern const bool IsVistaOrLater;

// Nothing for a success code; a failure is raised as a _com_error with `text` as its
// description.
void RaiseIfFailed(HRESULT hr, const wchar_t* text);

// The indexing service's administration object, made through the class registry in the
// calling thread's apartment. Raises the creation's HRESULT with
// "Indexing Service is not installed." when it cannot be made.
CComPtr<IAdminIndexServer> CreateIndexAdmin();

// The default folder of a catalog: the common application-data folder + "VELTRANO",
// "VELTRANO VLT", "Indexes" and the catalog name. Raises E_UNEXPECTED with "Failed to get
// index path for catalog %s." when the folder cannot be had or the path is too long.
CString GetDefaultIndexPath(const CString& catalog);

// The name of the origin archive server differs (letter case ignored) from the server's.
bool IsDifferentServer(const CString& origin, const std::pair<CString, LONG>& server);

// The machine of a SQL-server name: the name up to its first '\' (an instance follows), else
// up to its first '/', and without a ",port" part; the whole name when it has none of these.
CString HostOfSqlServer(const CString& sqlServer);

// True for a catalog name that can stand as one folder name: not empty, no '/', '\' or NUL,
// and not "." or "..".
bool IsPlainCatalogName(const CString& catalog);
