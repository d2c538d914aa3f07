#pragma once
// What a service program has of the console: console control handlers (the signals a plain
// process gets from outside), message boxes (written to standard error: a service has no
// desktop) and _putws (a line on standard output).
#include "platform/core/wintypes.h"

inline constexpr DWORD CTRL_C_EVENT = 0;         // SIGINT
inline constexpr DWORD CTRL_BREAK_EVENT = 1;     // never raised
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;     // SIGHUP: the terminal went away
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;    // never raised
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;  // SIGTERM: asked to end from outside

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Adds (add TRUE) or removes a handler. Once one is added, SIGINT, SIGHUP and SIGTERM no
// longer end the process at once: each is handed, on a watcher thread of this layer, to the
// handlers, last added first, until one returns TRUE; when none does, the signal's default
// action ends the process. A null handler with add TRUE makes the process ignore
// CTRL_C_EVENT (FALSE lets it through again). Removing a handler waits until no call of it
// is running (unless the call removes itself), so the caller may free what the handler uses
// once this returns. FALSE with ERROR_INVALID_PARAMETER when removing one that was not added.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
inline constexpr int IDOK = 1;

// Writes "<caption>: <text>" and a line break to standard error (UTF-8) and returns IDOK.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Writes the text and a line break to standard output (UTF-8) and flushes it. 0, or -1
// (WEOF) when the write failed.
int _putws(const wchar_t* text);
