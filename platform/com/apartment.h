#pragma once
// COM initialisation as per-thread bookkeeping: there is no marshalling here, so an apartment
// is only a count and a threading model per thread, kept so that calls answer as on Windows.
//   CoInitializeEx: S_OK for the thread's first call, S_FALSE for each further call with the
//   same model (each successful call needs its CoUninitialize), RPC_E_CHANGED_MODE (nothing
//   counted) when the thread already runs the other model.
//   CoUninitialize: undoes one successful initialisation; extra calls do nothing.
//   CoInitializeSecurity: once per process, after the calling thread is initialised:
//   S_OK the first time, RPC_E_TOO_LATE afterwards, CO_E_NOTINITIALIZED before.
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;

inline constexpr HRESULT RPC_E_TOO_LATE = hr_of(0x80010119);

using PSECURITY_DESCRIPTOR = void*;

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// A single-threaded apartment.
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
// The settings are accepted and kept nowhere: no call crosses a process here.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServiceCount, void* authServices,
                             void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList,
                             DWORD capabilities, void* reserved3);

namespace platform {

// True while the calling thread has an initialisation that CoUninitialize has not undone.
bool IsComInitialized();

}  // namespace platform
