#pragma once
// The archive-server link: one object keeps one logged-on TCP link to one archive server,
// over which the server hands this service command blobs and takes back their replies.
//
// Objects are made through ArchiveServerChannelCreateInstance (or the class object of
// ArchiveServerChannelGetClassObject) and freed by their last Release. An object belongs to
// one thread. No method throws. A failing method sets the thread's error info (the object
// answers ISupportErrorInfo for IArchiveServerChannel) with a text that names the server, its
// port and the cause, so a caller raises it with _com_issue_errorex(hr, object, iid).
//
// Wire protocol (all numbers little-endian). Every request is one frame of the operation
// header's framing:
//     operation id (16 bytes) | marker FF FF FF FF | length L (uint32) | serialised header (L)
// where the serialised header is the operation header's version-2 form with the operation
// code and fields named below (every other field at its default). The archive server answers
// each request with a 32-bit status, after reading the request's body when it has one.
//
//   Log-on       Connect opens the TCP link and sends operation 136 (Op_SCLogin) with
//                auxText1 = "TesmiraDbServer". Status >= 0: logged on; negative: refused
//                (Connect returns that status as its failure and closes the link).
//   Vault list   SetVaults sends operation 155 (Op_SCAddVaultListeners) with auxText1 = the
//                vault-list text (one vault GUID per line, 36 lower-case characters and a
//                line feed each). Status >= 0: taken.
//   Get command  GetCommand sends operation 156 (Op_SCGetDbServerCmd) with auxInt1 = how long,
//                in milliseconds, the server may hold the request while no command is ready
//                (1000). Status 0: a command follows as a length N (uint32, at most 16 MiB)
//                and N bytes. Status 1: no command came within that time.
//   Return       ReturnResult sends operation 157 (Op_SCReturnDbServerCmd), whose operation
//                id is the id of the Get command request that fetched the command, with
//                auxInt1 = the reply's length N, followed by the N bytes of the reply. Status
//                >= 0: taken.
// A status outside those listed (a negative one included), a length over the cap, a link
// the server closes or resets, or a time-out fails the call and closes the link: every later
// call but Connect fails until the next Connect.
//
// Time-outs: the TCP connect 5 s for each address the name resolves to; each request's sends
// 10 s together; each answer 10 s, for Get command 10 s beyond the time the server may hold
// the request; a command's length and bytes 10 s together. Each bounds its exchange as a
// whole, however the server paces its bytes. The link sends without the TCP send delay.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// {D0D8ECE4-A55A-42B5-8A08-4DF7D553DF8C}
inline constexpr CLSID CLSID_ArchiveServerChannel = {
    0xD0D8ECE4, 0xA55A, 0x42B5, {0x8A, 0x08, 0x4D, 0xF7, 0xD5, 0x53, 0xDF, 0x8C}};
// {7422C9DE-0558-4D84-B3B2-517E0826855C}
inline constexpr IID IID_IArchiveServerChannel = {
    0x7422C9DE, 0x0558, 0x4D84, {0xB3, 0xB2, 0x51, 0x7E, 0x08, 0x26, 0x85, 0x5C}};

// "No command arrived within the waiting time" from GetCommand; never a failure of the link.
inline constexpr HRESULT ARCHIVELINK_E_NO_COMMAND = hr_of(0x8004041D);

struct IArchiveServerChannel : IUnknown {
    // Logs on to the archive server at `address` (host name, IPv4 or IPv6 text) and `port`,
    // closing a link that is open. Success (>= 0) means logged on.
    virtual HRESULT Connect(BSTR address, LONG port) = 0;
    // Tells the server the vaults this service serves.
    virtual HRESULT SetVaults(BSTR vaultList) = 0;
    // S_OK while the link is open and the server has not closed it, else S_FALSE. Sends
    // nothing.
    virtual HRESULT IsConnected() = 0;
    // Waits (in the server) up to about one second for the next command: S_OK and a new
    // one-dimensional VT_UI1 array (lower bound 0) that the caller destroys;
    // ARCHIVELINK_E_NO_COMMAND and null when none came while the link is alive; any other
    // failure, with null, when the link is dead or not logged on.
    virtual HRESULT GetCommand(SAFEARRAY** command) = 0;
    // Returns the reply (a one-dimensional VT_UI1 array, read only) of the command fetched
    // last. E_UNEXPECTED when no command is waiting for its reply.
    virtual HRESULT ReturnResult(SAFEARRAY* reply) = 0;

protected:
    ~IArchiveServerChannel() = default;
};

template <>
struct InterfaceIid<IArchiveServerChannel> {
    static constexpr IID value = IID_IArchiveServerChannel;
};

// {5B0C3E62-8D7A-4F1E-9C2B-6A41D07E93F5}
inline constexpr IID IID_IArchiveServerChannelAbort = {
    0x5B0C3E62, 0x8D7A, 0x4F1E, {0x9C, 0x2B, 0x6A, 0x41, 0xD0, 0x7E, 0x93, 0xF5}};

// The link's one call for another thread: the owner's stop. Abort may be called from any
// thread, also while the owner's thread is inside another call of the link: that call ends
// at once (its link is shut down) with a failure, and every later call but IsConnected (which
// answers S_FALSE) fails with E_ABORT. S_OK always.
struct IArchiveServerChannelAbort : IUnknown {
    virtual HRESULT Abort() = 0;

protected:
    ~IArchiveServerChannelAbort() = default;
};

template <>
struct InterfaceIid<IArchiveServerChannelAbort> {
    static constexpr IID value = IID_IArchiveServerChannelAbort;
};

// Makes a new link object and returns its interface `iid` (IUnknown, IArchiveServerChannel,
// IArchiveServerChannelAbort or ISupportErrorInfo) with one reference. CLASS_E_CLASSNOTAVAILABLE for another class,
// E_NOINTERFACE, E_POINTER, E_OUTOFMEMORY.
HRESULT ArchiveServerChannelCreateInstance(REFCLSID clsid, REFIID iid, void** object);
// The class object (IClassFactory), for a COM runtime that serves this class.
HRESULT ArchiveServerChannelGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no link object is alive and the class object is not locked, else S_FALSE.
HRESULT ArchiveServerChannelCanUnloadNow();
