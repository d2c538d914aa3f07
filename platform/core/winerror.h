/*
 * Builds and takes apart HRESULTs, signed 32-bit results whose top bit means failure, and names
 * the numbers that layers share. Two number spaces stand side by side: HRESULT constants are
 * negative on failure, while Win32 codes are DWORDs where 0 is success and other values are
 * errors. HRESULT_FROM_WIN32 leads from the second to the first. Everything is constexpr, so the
 * values can serve in case labels and static_asserts.
 */
#pragma once
// HRESULT helpers and the Windows error and status numbers that more than one layer uses.
// Numbers that belong to one layer alone (service control, sockets, waits) are declared by
// that layer's header.
#include "platform/core/wintypes.h"

// Only the sign decides, so S_FALSE (1) succeeds just as S_OK does; code that must tell them apart
// compares the value itself.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Severity goes to bit 31, the facility starts at bit 16 and the code fills the low 16 bits: 1, 7,
// 5 gives 0x80070005. Only the code is masked, so sev must be 0 or 1 and fac must fit in 13 bits,
// or the facility will not read back unchanged.
inline constexpr HRESULT MAKE_HRESULT(uint32_t sev, uint32_t fac, uint32_t code) {
    return static_cast<HRESULT>((sev << 31) | (fac << 16) | (code & 0xFFFF));
}
inline constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFF; }
// The mask keeps 13 bits, which leaves out the severity and the two bits below it: 0x80070005
// gives 7.
inline constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFF; }
inline constexpr uint32_t HRESULT_SEVERITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 31) & 1; }

inline constexpr uint32_t FACILITY_NULL = 0;
inline constexpr uint32_t FACILITY_RPC = 1;
inline constexpr uint32_t FACILITY_DISPATCH = 2;
inline constexpr uint32_t FACILITY_STORAGE = 3;
inline constexpr uint32_t FACILITY_ITF = 4;
inline constexpr uint32_t FACILITY_WIN32 = 7;
inline constexpr uint32_t FACILITY_WINDOWS = 8;
inline constexpr uint32_t FACILITY_INTERNET = 12;

// Builds the HRESULT of a Win32 error code; 0 and codes that already are HRESULTs pass as they are.
inline constexpr HRESULT HRESULT_FROM_WIN32(uint32_t x) {
    // One signed comparison covers both pass-through cases, since a value with bit 31 set is
    // negative. Otherwise the low 16 bits are kept: 87 (0x57) becomes 0x80070057, which is
    // E_INVALIDARG.
    return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                        : static_cast<HRESULT>((x & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Keeps the bit pattern of a hexadecimal literal too large for a positive int32_t: 0x80004005
// becomes -2147467259, which FAILED recognises by its sign.
inline constexpr HRESULT hr_of(uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hr_of(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hr_of(0x80004002);
inline constexpr HRESULT E_POINTER = hr_of(0x80004003);
inline constexpr HRESULT E_ABORT = hr_of(0x80004004);
inline constexpr HRESULT E_FAIL = hr_of(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hr_of(0x8000FFFF);
// This value and the next three are the Win32 codes 5, 6, 14 and 87 under FACILITY_WIN32, so they
// equal what HRESULT_FROM_WIN32 returns for those codes.
inline constexpr HRESULT E_ACCESSDENIED = hr_of(0x80070005);
inline constexpr HRESULT E_HANDLE = hr_of(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = hr_of(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hr_of(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hr_of(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hr_of(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hr_of(0x80040154);
inline constexpr HRESULT REGDB_E_READREGDB = hr_of(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = hr_of(0x80040151);
inline constexpr HRESULT CO_E_NOTINITIALIZED = hr_of(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = hr_of(0x800401F3);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hr_of(0x80010106);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = hr_of(0x80020005);
inline constexpr HRESULT DISP_E_BADVARTYPE = hr_of(0x80020008);
inline constexpr HRESULT DISP_E_OVERFLOW = hr_of(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = hr_of(0x8002000B);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = hr_of(0x8002802B);

// Win32 error codes (GetLastError and registry results).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD NO_ERROR = 0;
// These codes are positive as signed numbers, so FAILED would take an unconverted one for success;
// pass it through HRESULT_FROM_WIN32 first.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
// Distinct from ERROR_NOT_ENOUGH_MEMORY (8): only 14 converts to E_OUTOFMEMORY.
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_FILE_CORRUPT = 1392;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_BAD_CONFIGURATION = 1610;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr DWORD ERROR_INVALID_DATATYPE = 1804;
