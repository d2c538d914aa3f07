#pragma once
// The operation header of the archive-server protocol: every request a client sends over a
// socket begins with one (a new operation GUID, the operation code and its parameters). The
// peer answers each header with a 32-bit status that the caller reads itself.
//
// Serialised form (Blob, little-endian, strings as a 32-bit byte length and UTF-16LE):
//   version 2 (4), id (16), operation (4), flags (4), kind (4), fileId (4), revision (4),
//   aux64 (8), rollbackSteps (4), fixMismatch (1), fileSize (8), datestamp (8), vault,
//   auxText1, auxFlag (4), auxText2, auxText3, auxText4, auxInt1 (4), auxInt2 (4), and for
//   operations 14, 15 and 17 only: auxInt3 (4), payloadLength (4), aux8 (8), the payload.
// Framing on a socket: id (16), the marker -1 (4), the length of the serialised form (4), the
// serialised form. The short framing leaves out the id and the marker.
//
// Failures of the framing are CWinSocketException pointers (see win_socket_exception.h), with
// the framing's name added to the chain of those that pass; a header whose receive failed is
// partly filled and must not be used. The Blob forms raise the Blob's std::runtime_error.
// A header belongs to the thread that builds, sends or parses it.
#include <iosfwd>
#include <vector>

#include "foundation/blob/blob.h"
#include "foundation/header/operation_codes.h"
#include "foundation/socket/win_socket.h"
#include "platform/atl/cstring.h"
#include "platform/com/variant.h"
#include "platform/core/wintypes.h"

// A received header whose marker or version is not the protocol's.
inline constexpr HRESULT HEADER_E_INVALID_VERSION = hr_of(0x80040270);

class CHeader {
public:
    static constexpr LONG kVersion = 2;
    static constexpr LONG kMarker = -1;
    static constexpr int kDefaultTimeoutSeconds = 60;
    // The largest serialised form accepted from a peer; a longer one is refused before
    // anything is reserved for it.
    static constexpr DWORD kMaxReceivedLength = 16u * 1024 * 1024;

    GUID id{};
    LONG operation = -1;
    DWORD flags = 2;  // bits 0-3: mode (0 to 2); bit 5: mvSetFlag20
    LONG kind = 0;    // 0 to 4 and 6 are valid; the setter of code 16 sets 7
    CString vault;
    LONG fileId = 0;
    LONGLONG aux64 = 0;
    LONG revision = 0;
    LONG rollbackSteps = 0;
    bool fixMismatch = false;
    LONGLONG fileSize = 0;
    CString auxText1;
    DATE datestamp = 0;
    LONGLONG aux8 = 0;
    bool auxFlag = false;
    CString auxText2;
    CString auxText3;
    CString auxText4;
    LONG auxInt1 = 0;
    LONG auxInt2 = 0;
    // Payload to send, not owned: the caller keeps the array alive until the header is written.
    SAFEARRAY* payloadArray = nullptr;
    // Payload received (or copied with the header), owned.
    std::vector<BYTE> payload;
    LONG payloadLength = 0;
    LONG auxInt3 = 0;

    CHeader() = default;
    virtual ~CHeader();
    // A copy is whole and stands on its own: the payload bytes (from the attached array or the
    // received payload) are copied into the copy's own payload, and no array is attached to it.
    CHeader(const CHeader& other);
    CHeader& operator=(const CHeader& other);
    // Copies the operation's identity and parameters (id, operation, flags, kind, vault,
    // fileId, revision, rollbackSteps, fixMismatch, fileSize, auxText1, datestamp,
    // auxText2 to auxText4, auxInt1, auxInt2) and leaves aux64, aux8, auxFlag, auxInt3 and the
    // payload as they are.
    void mvCopyParameters(const CHeader& other);

    // Appends the serialised form at the Blob's cursor. A payload length that is negative or
    // longer than the attached array or the received payload is refused with
    // std::invalid_argument before anything is written.
    void mvWriteToBlob(Blob& blob) const;
    // Parses the serialised form at the cursor. False, after reading only the version, when the
    // version is not 2. Short data, and a payload length that is negative or longer than what
    // remains, raise "End of blob".
    bool mbReadFromBlob(Blob& blob);

    // Sends the framed header: the id with a time-out of 60 seconds, the rest with `timeout`.
    void mvSendHeader(CWinSocket& socket, int timeoutSeconds);
    // Receives and parses a framed header (a time-out of 0 means 60).
    void mvReceiveHeader(CWinSocket& socket, int timeoutSeconds);
    // The short framing: length and serialised form only (0 means 60). It enciphers nothing.
    void mvSendHeaderEncrypted(CWinSocket& socket, int timeoutSeconds);
    void mvRecvHeaderEncrypted(CWinSocket& socket, int timeoutSeconds);

    // Operation at most 260 and not 20 to 99, mode at most 2, no flag bit but 0-3 and 5,
    // kind at most 4 or 6 (all compared unsigned).
    bool mbIsValid() const;
    void mvSetFlag20() { flags |= 0x20; }
    bool mbGetFlag20() const { return (flags & 0x20) != 0; }

    DWORD muiGetMode() const { return flags & 0xF; }
    LONG miGetKind() const { return kind; }
    LONG miGetFileId() const { return fileId; }
    LONG miGetRevision() const { return revision; }
    bool mbGetFixMismatch() const { return fixMismatch; }
    const GUID* mpoGetId() const { return &id; }
    const CString& mroGetVault() const { return vault; }
    const CString& mroGetAuxText1() const { return auxText1; }
    const BYTE* mpoGetPayload() const { return payload.empty() ? nullptr : payload.data(); }
    LONG miGetPayloadLength() const { return payloadLength; }

    // Setters, one per operation, each with a new id (CoCreateGuid) unless it says otherwise.
    // Sets the code only (no new id, nothing else changes).
    void mvSetOperation(LONG code);
    void mvSetPutFile(const CString& vaultName, LONG file, LONG rev, LONGLONG value64, bool fix, LONG kindOf, DATE date);
    void mvSetRollback(const CString& vaultName, LONG file, LONG rev, LONG kindOf, LONGLONG value64);
    void mvSetDelete(const CString& vaultName, LONG file, LONG kindOf);
    void mvSetNothing();
    // Op_Data takes the id of the operation it belongs to.
    void mvSetData(const GUID& operationId);
    void mvSetPutFileCopyTopVer(const CString& vaultName, LONG file, LONG rev, LONGLONG value64, bool fix, DATE date);
    void mvSetGetFile(const CString& vaultName, LONG file, LONG rev, LONGLONG value64, LONGLONG size, LONG kindOf,
                      const CString& text1, const CString& text2, const CString& text4, const CString& text3,
                      LONG int2, LONG int1, bool flag);
    // Any file operation with flags 0.
    void mvSetFileOperation(const CString& vaultName, LONG code, LONG file, LONG rev, LONGLONG value64, LONGLONG size,
                            LONG kindOf, const CString& text1, const CString& text2, const CString& text4,
                            const CString& text3, LONG int2, LONG int1, bool flag);
    // Any operation that carries a payload, with flags 1.
    void mvSetPayloadOperation(const CString& vaultName, LONG file, LONGLONG size, LONG code, LONG kindOf,
                               const CString& text1, DATE date, SAFEARRAY* array, LONG length, LONG int3);
    void mvSetCode13(const CString& vaultName, LONG file, const CString& text1);
    void mvSetCode16(const CString& vaultName, LONG file, const CString& text1);
    // The payload is the whole first dimension of the array; one longer than 2 GiB is refused
    // with std::invalid_argument.
    void mvSetUpdateVersionsUIDs(const CString& vaultName, SAFEARRAY* array);
    // The codes that take only a vault: 100 to 108, 200 to 203, 250 to 255, 257, 259, 260.
    void mvSetVaultOperation(LONG code, const CString& vaultName);
    // The codes 256 and 258: the id of the operation they belong to, and a vault.
    void mvSetVaultOperationOf(LONG code, const GUID& operationId, const CString& vaultName);

private:
    void mvNewId();
    bool mbHasPayloadFields() const { return operation == 14 || operation == 15 || operation == 17; }
    // The bytes item 24 of the serialised form takes; refuses an impossible length.
    const BYTE* mpoPayloadToWrite() const;
};

// The text dump: one line per item, each ended by std::endl. Failures are swallowed.
std::wostream& operator<<(std::wostream& stream, const CHeader& header);
