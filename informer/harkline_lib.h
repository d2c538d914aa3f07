#pragma once
// The declarations of the type library HarklineLib (version 1.0): class Harker, its interface
// IHarker and the records Advise reads. Callers create Harker through the class registry and
// include only this header; nothing links against the library.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/core/wintypes.h"

// {A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}
inline constexpr GUID LIBID_HarklineLib = {0xA7D1EE7E, 0x1952, 0x47AE, {0x9A, 0x9E, 0x47, 0x24, 0x3E, 0xBE, 0xA4, 0x9A}};
// {30A09820-1922-4551-873F-3060EE62767C}
inline constexpr CLSID CLSID_Harker = {0x30A09820, 0x1922, 0x4551, {0x87, 0x3F, 0x30, 0x60, 0xEE, 0x62, 0x76, 0x7C}};
// {2DFECDD5-B1EC-4471-A80E-0A1A568F1BFE}
inline constexpr IID IID_IHarker = {0x2DFECDD5, 0xB1EC, 0x4471, {0xA8, 0x0E, 0x0A, 0x1A, 0x56, 0x8F, 0x1B, 0xFE}};

enum NotifType : int32_t {
    eAnyType = -1,
    eNoType = 0,
    eNewMail = 1,
    eProjectContentChanged = 2,
    eDocumentChanged = 3,
    eLinkMapChange = 4,
    eProcListChange = 5,
    eArchiveServerShutdown = 6,
    eReloadReplicationSchedule = 7,
    eReloadColdStorageSchedule = 8,
};

// One archive server. A null name counts as empty.
struct ServerInfo {
    BSTR bsName = nullptr;  // host name or address
    LONG lPort = 0;
};

// One notification. A null vault counts as empty.
struct NotifInfo {
    BSTR bsVault = nullptr;
    NotifType eType = eNoType;
    LONG lParam1 = 0;
    LONG lParam2 = 0;
};

// Delivers notifications to archive servers over TCP. An object keeps one connected socket
// per archive-server name (the port is not part of the key) until it is released, and is
// used by the thread that created it.
struct IHarker : IUnknown {
    // Sends the notification to the server and returns the server's answer (0 or more: taken;
    // negative: refused), or the failure of the last try (a socket-layer code, E_INVALIDARG for
    // a name that does not resolve or a port outside 1..65535). Both records are only read.
    // No exception leaves it: E_OUTOFMEMORY or E_UNEXPECTED come back instead.
    virtual HRESULT Advise(ServerInfo* poServerInfo, NotifInfo* poNotInfo) = 0;

protected:
    ~IHarker() = default;
};

template <>
struct InterfaceIid<IHarker> {
    static constexpr IID value = IID_IHarker;
};

// {8E4A2F17-3C6B-4D90-A5E1-7B2C9D04F6A3}
inline constexpr IID IID_IHarkerCallLimit = {
    0x8E4A2F17, 0x3C6B, 0x4D90, {0xA5, 0xE1, 0x7B, 0x2C, 0x9D, 0x04, 0xF6, 0xA3}};

// The caller's bound on a delivery, on the same object and thread as IHarker. After
// SetCallLimit(n) with n > 0, each later Advise ends, all its tries together, at most n
// milliseconds after it began: a wait cut by the bound fails with the time-out of its
// exchange, and no try starts after it. 0 (the default) leaves only the settings' time-outs.
struct IHarkerCallLimit : IUnknown {
    virtual HRESULT SetCallLimit(ULONG milliseconds) = 0;

protected:
    ~IHarkerCallLimit() = default;
};

template <>
struct InterfaceIid<IHarkerCallLimit> {
    static constexpr IID value = IID_IHarkerCallLimit;
};
