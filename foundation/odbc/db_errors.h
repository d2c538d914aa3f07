#pragma once
// The system's own database failure codes (interface facility). Every ODBC failure of the
// database layer reaches its caller as one of these; their texts come from the error-code
// table.
#include "platform/core/winerror.h"

// Login failed because of an invalid user name or password.
inline constexpr HRESULT E_DB_LOGIN_FAILED = hr_of(0x80040200);
// The item in the database could not be accessed: the general database failure.
inline constexpr HRESULT E_DB_ACCESS = hr_of(0x80040207);
// A record is locked by another user (also a serialization failure or a time-out).
inline constexpr HRESULT E_DB_LOCKED = hr_of(0x8004020A);
// A NULL value was returned where none was expected.
inline constexpr HRESULT E_DB_UNEXPECTED_NULL = hr_of(0x80040240);
// Communication link failure with the database server.
inline constexpr HRESULT E_DB_LINK_FAILURE = hr_of(0x80040267);
// Indexing has not been set up for the file vault.
inline constexpr HRESULT E_DB_NO_INDEXING = hr_of(0x8004027F);
