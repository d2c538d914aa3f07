#pragma once
// The password store: one private-data secret per installation in the machine's local security
// authority, named by the mail-service value `Password` and holding the SQL password as UTF-16
// text without a terminating NUL.
//
// Both calls raise _com_error on failure: HRESULT_FROM_WIN32 of the store's status (a missing
// secret gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); a name that is not a GUID text or a run
// of [A-Za-z0-9._-] without a leading dot gives HRESULT_FROM_WIN32(ERROR_INVALID_NAME) and no
// file is opened; a name or text of 32,767 or more UTF-16 units gives
// HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)), or E_OUTOFMEMORY. Neither call logs or keeps
// the text; copies made on the way are wiped. Any thread may call them at any time.
#include "platform/atl/cstring.h"
#include "platform/atl/wiping_cstring.h"

// The text of the secret `secretName`, up to its first NUL ("" for an empty secret), in a
// string that wipes it when it goes.
WipingCString RetrievePrivateData(const CString& secretName);

// Creates the secret `secretName` or replaces its text with `secretText`. On failure the secret
// keeps its old text.
void StorePrivateData(const CString& secretName, const CString& secretText);
