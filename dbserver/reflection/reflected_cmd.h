#pragma once
// One operation that an archive server asked to have passed on to the other archive servers
// of a vault: the operation header to send, plus what stays with the service (a carried
// value, the vault whose servers are the targets and the name of the server it came from).
//
// Stored form (one Blob, one entry of a command stack), little-endian, no padding:
//   the header's serialised form (begins with its version 2), carried value (int32), vault
//   GUID (the 16 bytes of the structure, first three fields little-endian), origin server
//   (int32 byte length, then UTF-16LE, no terminator).
// A header of operation 14, 15 or 17 keeps the payload it was read with, so its stored form
// reads back as it was written and the header sent on carries the same payload bytes.
//
// A command is held by shared pointer; once built it is only read, so threads may share it.
#include <memory>

#include "foundation/blob/blob.h"
#include "foundation/header/header.h"
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

class ReflectedCmd : public CHeader {
public:
    // Stored with the command and read back; never sent to an archive server.
    LONG carriedValue = 1;
    GUID vaultGuid{};
    CString originServer;

    ReflectedCmd() = default;
    ~ReflectedCmd() override;

    // Appends the stored form at the Blob's cursor. Raises what CHeader::mvWriteToBlob and the
    // Blob raise (a payload length the header cannot back, "Out of memory").
    void mvWriteStoredForm(Blob& blob) const;

    // Reads a stored form at the Blob's cursor. Null when the header part does not parse (its
    // version is not 2); reading past the end raises the Blob's "End of blob".
    static std::shared_ptr<ReflectedCmd> mpoCreateFromBlob(Blob& blob);
};
