#pragma once
// The service control manager, for the local machine. A service is a record under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>: the values Type, Start, ErrorControl,
// ImagePath (the program path, between double quotes when it holds blanks, then its
// arguments), DisplayName, DependOnService, ObjectName and, once deletion was asked for while
// it ran, DeleteFlag. Beside them the value Status holds the status record that the running
// service writes through SetServiceStatus (state, controls, exit codes, check point, wait
// hint) with the process id.
//
// StartServiceW starts the image detached (own session, parented to init, standard input on
// /dev/null, output appended to services/<name>.out under the machine root) with a marker
// in its environment; only in that process does StartServiceCtrlDispatcherW connect. The
// dispatcher turns SIGTERM into the stop control, which ControlService sends, and SIGUSR1
// into the shutdown control, which only the manager's own stop at machine stop sends
// (machine_start.h). Start and stop
// only post the request: the caller polls QueryServiceStatus for the end state. A query
// notices a service process that died without reporting stopped and reports it stopped
// with ERROR_PROCESS_ABORTED, as Windows does.
//
// What is recorded and not acted on: StartServiceW does not start dependencies (only the
// start at machine start orders the automatic-start services by them), and every service runs
// under the account of whoever starts it (only LocalSystem is accepted as an account).
// Pause, continue and user-defined controls are not delivered.
//
// Every call may be made from any thread and from several processes at once; failures set
// the thread's last error to the Windows code.
#include "platform/core/wintypes.h"

struct ScHandleObject;
using SC_HANDLE = ScHandleObject*;
using LPSC_HANDLE = SC_HANDLE*;
struct ServiceStatusHandleObject;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleObject*;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;  // each name with its terminator, then one more terminator
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// Access rights.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types, start types and error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// States, controls and accepted controls.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
inline constexpr wchar_t SERVICES_ACTIVE_DATABASEW[] = L"ServicesActive";

// Error codes of this layer.
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr DWORD ERROR_SERVICE_DATABASE_LOCKED = 1055;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

// A manager handle. Only the local machine (null or empty name) and the active database
// (null or SERVICES_ACTIVE_DATABASEW) are served: another machine fails with
// ERROR_INVALID_PARAMETER, another database with ERROR_DATABASE_DOES_NOT_EXIST.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);

// Writes a new service record and returns a handle to it. Needs SC_MANAGER_CREATE_SERVICE.
// A service name is 1 to 256 characters without '/' or '\' (ERROR_INVALID_NAME). Only
// own-process and share-process services with start type 2 to 4 are served
// (ERROR_INVALID_PARAMETER otherwise); an existing name fails with ERROR_SERVICE_EXISTS, or
// with ERROR_SERVICE_MARKED_FOR_DELETE while the old record waits to be removed.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                         LPCWSTR serviceStartName, LPCWSTR password);

// A handle to an existing service (names compare case-insensitively), or null with
// ERROR_SERVICE_DOES_NOT_EXIST. Each later call checks the rights asked for here and fails
// with ERROR_ACCESS_DENIED when the right it needs is missing.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);

// Needs DELETE. A stopped service's record is removed at once; a running one is marked and
// removed when it stops (or is found dead). Twice: ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service);

// Starts the service's image; the arguments reach its service main function after the
// service name. Needs SERVICE_START. ERROR_SERVICE_ALREADY_RUNNING while a process of the
// service lives and has not reported stopped, ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE,
// or the error of the failed start of the image (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED...).
BOOL StartServiceW(SC_HANDLE service, DWORD numServiceArgs, LPCWSTR* serviceArgVectors);

// Sends a control and fills `status` with the latest status. Stop (needs SERVICE_STOP) is
// SIGTERM to the service process; interrogate (SERVICE_INTERROGATE) returns the recorded
// status. A stopped service fails with ERROR_SERVICE_NOT_ACTIVE, a stop while start or stop
// is pending with ERROR_SERVICE_CANNOT_ACCEPT_CTRL, a control the service does not accept
// with ERROR_INVALID_SERVICE_CONTROL, shutdown and unknown codes with ERROR_INVALID_PARAMETER,
// and pause, continue and user-defined codes with ERROR_CALL_NOT_IMPLEMENTED.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

// Needs SERVICE_QUERY_STATUS. A service that never ran reports stopped.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// The same with the process id (0 when stopped). `bufSize` must be at least
// sizeof(SERVICE_STATUS_PROCESS), else ERROR_INSUFFICIENT_BUFFER with *bytesNeeded.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded);
// Needs SERVICE_QUERY_CONFIG. Strings follow the structure in the caller's buffer; too small
// a buffer fails with ERROR_INSUFFICIENT_BUFFER and the size needed in *bytesNeeded.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded);

BOOL CloseServiceHandle(SC_HANDLE handle);

// In a process started by StartServiceW: runs the service main function of the first
// entry (own process) on a thread of its own with the service name and the start
// arguments, turns each SIGTERM into the stop control for the registered handler, called
// on this thread, and returns TRUE once the service main function has returned (the status
// record is then stopped). In any other process: FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and the process goes on as a plain one.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceStartTable);

// Only inside the dispatcher's service, for its own name; otherwise null with
// ERROR_SERVICE_DOES_NOT_EXIST.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);

// Records the status for the service managers and tools to read. ERROR_INVALID_HANDLE for
// a handle RegisterServiceCtrlHandlerW did not give, ERROR_INVALID_DATA for an unknown state.
// Reporting stopped removes a record that was marked for deletion.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);
