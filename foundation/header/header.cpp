/*
 * Fills request headers, checks them and moves them to and from a Blob. A setter chooses the
 * operation and its fields, mvWriteToBlob lays them out in a fixed order, and mbReadFromBlob takes
 * them back in that same order, so the two must change together. Payload bytes come either from an
 * array the caller still owns or from the header's own buffer, and mpoPayloadToWrite picks between
 * them. Copying a header turns an attached array into owned bytes.
 */
#include "foundation/header/header.h"

#include <cstring>
#include <stdexcept>

#include "platform/core/guid.h"

namespace {

// Counts the first dimension only. The product is formed in 64 bits so that it cannot wrap: 3
// elements of 16 bytes give 48. A null array or one without dimensions gives 0.
uint64_t ArrayBytes(const SAFEARRAY* array) {
    if (array == nullptr || array->cDims == 0) return 0;
    return uint64_t{array->rgsabound[0].cElements} * array->cbElements;
}

}  // namespace

CHeader::~CHeader() = default;

// Goes through the assignment so that both ways of copying treat the payload alike.
CHeader::CHeader(const CHeader& other) { *this = other; }

CHeader& CHeader::operator=(const CHeader& other) {
    if (this == &other) return *this;
    mvCopyParameters(other);
    aux64 = other.aux64;
    aux8 = other.aux8;
    auxFlag = other.auxFlag;
    auxInt3 = other.auxInt3;
    payloadLength = other.payloadLength;
    // The copy owns its payload: an attached array belongs to the original's caller and may
    // be gone before the copy is written.
    try {
        // Reads from whichever source the original would write. A zero length returns null, and
        // the empty range then clears the payload.
        const BYTE* bytes = other.mpoPayloadToWrite();
        payload.assign(bytes, bytes + (other.payloadLength > 0 ? other.payloadLength : 0));
    } catch (const std::invalid_argument&) {
        payload = other.payload;  // the copy refuses to be written just as the original does
    }
    payloadArray = nullptr;
    return *this;
}

// Takes the id along, so the target stands for the same request. The payload and its length,
// aux64, aux8, auxFlag and auxInt3 are left out; the assignment operator adds them itself, so a
// new field needs a place in one of the two.
void CHeader::mvCopyParameters(const CHeader& other) {
    id = other.id;
    operation = other.operation;
    flags = other.flags;
    kind = other.kind;
    vault = other.vault;
    fileId = other.fileId;
    revision = other.revision;
    rollbackSteps = other.rollbackSteps;
    fixMismatch = other.fixMismatch;
    fileSize = other.fileSize;
    auxText1 = other.auxText1;
    datestamp = other.datestamp;
    auxText2 = other.auxText2;
    auxText3 = other.auxText3;
    auxText4 = other.auxText4;
    auxInt1 = other.auxInt1;
    auxInt2 = other.auxInt2;
}

// An attached array takes precedence over the owned bytes. The length may be smaller than the
// source, in which case only the leading bytes count: with an array of 48 bytes, 48 and 20 pass
// and 49 throws. The pointer stays owned by the array or the header, and null means that there is
// nothing to write.
const BYTE* CHeader::mpoPayloadToWrite() const {
    if (payloadLength < 0) throw std::invalid_argument("Negative payload length");
    if (payloadLength == 0) return nullptr;
    if (payloadArray != nullptr) {
        if (uint64_t(payloadLength) > ArrayBytes(payloadArray) || payloadArray->pvData == nullptr) {
            throw std::invalid_argument("Payload length exceeds the payload array");
        }
        return static_cast<const BYTE*>(payloadArray->pvData);
    }
    // A length without bytes behind it would make the peer read the next request as payload.
    if (size_t(payloadLength) > payload.size()) throw std::invalid_argument("Payload length exceeds the payload");
    return payload.data();
}

void CHeader::mvWriteToBlob(Blob& blob) const {
    // Fetched before the first write, so a bad payload length throws while the blob is still
    // untouched.
    const BYTE* payloadBytes = mbHasPayloadFields() ? mpoPayloadToWrite() : nullptr;
    blob << kVersion;
    blob.mvWrite(&id, sizeof(id));
    blob << operation << flags << kind << fileId << revision << aux64 << rollbackSteps;
    // This flag takes a single byte, whereas auxFlag below goes out as a LONG; the reader relies
    // on both widths.
    BYTE fix = fixMismatch ? 1 : 0;
    blob.mvWrite(&fix, 1);
    blob << fileSize << datestamp << vault << auxText1 << static_cast<LONG>(auxFlag ? 1 : 0) << auxText2 << auxText3
         << auxText4 << auxInt1 << auxInt2;
    if (mbHasPayloadFields()) {
        blob << auxInt3 << payloadLength << aux8;
        if (payloadLength > 0) blob.mvWrite(payloadBytes, static_cast<DWORD>(payloadLength));
    }
}

// A different version returns false before any member changes, though the version has by then been
// consumed from the blob. After that the members are filled one by one, so the header is complete
// only when true comes back; a payload that overruns the blob throws.
bool CHeader::mbReadFromBlob(Blob& blob) {
    LONG version = 0;
    blob >> version;
    if (version != kVersion) return false;
    blob.mvRead(&id, sizeof(id));
    blob >> operation >> flags >> kind >> fileId >> revision >> aux64 >> rollbackSteps;
    BYTE fix = 0;
    blob.mvRead(&fix, 1);
    fixMismatch = fix != 0;
    LONG flag = 0;
    blob >> fileSize >> datestamp >> vault >> auxText1 >> flag >> auxText2 >> auxText3 >> auxText4 >> auxInt1 >> auxInt2;
    auxFlag = flag != 0;
    // Depends on the operation just read, which therefore has to be in place before this test.
    if (mbHasPayloadFields()) {
        LONG length = 0;
        blob >> auxInt3 >> length >> aux8;
        // Checked before any byte is copied, with a 64-bit sum that cannot wrap: at position 90 of
        // a 100-byte blob, length 10 passes and 11 throws.
        if (length < 0 || uint64_t(blob.position) + uint64_t(length) > blob.size) throw std::runtime_error("End of blob");
        payload.assign(blob.data + blob.position, blob.data + blob.position + length);
        blob.position += static_cast<DWORD>(length);
        payloadLength = length;
    }
    return true;
}

// Accepts operations 0 to 19 and 100 to 260. The casts to unsigned turn negative values into huge
// ones, so -1 fails the upper bounds without a test of its own.
bool CHeader::mbIsValid() const {
    DWORD code = static_cast<DWORD>(operation);
    if (code > 260 || (code >= 20 && code <= 99)) return false;
    // The low four bits hold a value from 0 to 2, and 0x20 is the one other bit allowed: 0x22
    // passes, 0x23 fails here and 0x12 fails on the next line.
    if ((flags & 0xF) > 2) return false;
    if ((flags & ~DWORD{0x2F}) != 0) return false;
    DWORD kindOf = static_cast<DWORD>(kind);
    return kindOf <= 4 || kindOf == 6;
}

void CHeader::mvNewId() { CoCreateGuid(&id); }

// Changes the code alone; unlike the other setters it keeps the id and the flags.
void CHeader::mvSetOperation(LONG code) { operation = code; }

// Like the setters below, it assigns only the fields it names. The rest, such as fileSize and the
// texts here, keep their earlier values and are still written to the blob, so start from a fresh
// header unless they are meant to carry over.
void CHeader::mvSetPutFile(const CString& vaultName, LONG file, LONG rev, LONGLONG value64, bool fix, LONG kindOf,
                           DATE date) {
    mvNewId();
    operation = Op_PutFile;
    flags = 1;
    vault = vaultName;
    fileId = file;
    revision = rev;
    aux64 = value64;
    fixMismatch = fix;
    kind = kindOf;
    datestamp = date;
}

void CHeader::mvSetRollback(const CString& vaultName, LONG file, LONG rev, LONG kindOf, LONGLONG value64) {
    mvNewId();
    operation = Op_Rollback;
    flags = 2;
    rollbackSteps = 0;
    vault = vaultName;
    fileId = file;
    revision = rev;
    kind = kindOf;
    aux64 = value64;
}

void CHeader::mvSetDelete(const CString& vaultName, LONG file, LONG kindOf) {
    mvNewId();
    operation = Op_Delete;
    flags = 2;
    vault = vaultName;
    fileId = file;
    kind = kindOf;
}

void CHeader::mvSetNothing() {
    mvNewId();
    operation = Op_Nothing;
    flags = 2;
}

// Uses the caller's id instead of drawing a new one, so this header shares it with the operation
// the id was taken from.
void CHeader::mvSetData(const GUID& operationId) {
    id = operationId;
    operation = Op_Data;
    flags = 2;
}

// Differs from mvSetPutFile in its flags, 2 instead of 1, and in fixing kind at 0 instead of
// taking it from the caller.
void CHeader::mvSetPutFileCopyTopVer(const CString& vaultName, LONG file, LONG rev, LONGLONG value64, bool fix,
                                     DATE date) {
    mvNewId();
    operation = Op_PutFileCopyTopVer;
    flags = 2;
    kind = 0;
    vault = vaultName;
    fileId = file;
    revision = rev;
    aux64 = value64;
    fixMismatch = fix;
    datestamp = date;
}

// The argument order is text1, text2, text4, text3, then int2 before int1. Neighbours share a
// type, so the compiler does not notice a swap.
void CHeader::mvSetGetFile(const CString& vaultName, LONG file, LONG rev, LONGLONG value64, LONGLONG size, LONG kindOf,
                           const CString& text1, const CString& text2, const CString& text4, const CString& text3,
                           LONG int2, LONG int1, bool flag) {
    mvSetFileOperation(vaultName, Op_GetFile, file, rev, value64, size, kindOf, text1, text2, text4, text3, int2, int1,
                       flag);
}

void CHeader::mvSetFileOperation(const CString& vaultName, LONG code, LONG file, LONG rev, LONGLONG value64,
                                 LONGLONG size, LONG kindOf, const CString& text1, const CString& text2,
                                 const CString& text4, const CString& text3, LONG int2, LONG int1, bool flag) {
    mvNewId();
    operation = code;
    flags = 0;
    vault = vaultName;
    fileId = file;
    revision = rev;
    aux64 = value64;
    fileSize = size;
    kind = kindOf;
    auxText1 = text1;
    auxText2 = text2;
    auxText4 = text4;
    auxText3 = text3;
    auxInt2 = int2;
    auxInt1 = int1;
    auxFlag = flag;
}

void CHeader::mvSetPayloadOperation(const CString& vaultName, LONG file, LONGLONG size, LONG code, LONG kindOf,
                                    const CString& text1, DATE date, SAFEARRAY* array, LONG length, LONG int3) {
    mvNewId();
    operation = code;
    flags = 1;
    vault = vaultName;
    fileId = file;
    fileSize = size;
    kind = kindOf;
    auxText1 = text1;
    datestamp = date;
    // Borrowed, not copied: the array must live until the header has been written or copied. The
    // length is compared with it only in mpoPayloadToWrite, not here.
    payloadArray = array;
    payloadLength = length;
    auxInt3 = int3;
}

void CHeader::mvSetCode13(const CString& vaultName, LONG file, const CString& text1) {
    mvNewId();
    operation = 13;
    flags = 2;
    kind = 0;
    vault = vaultName;
    fileId = file;
    auxText1 = text1;
}

void CHeader::mvSetCode16(const CString& vaultName, LONG file, const CString& text1) {
    mvNewId();
    operation = 16;
    kind = 7;
    vault = vaultName;
    fileId = file;
    auxText1 = text1;
}

void CHeader::mvSetUpdateVersionsUIDs(const CString& vaultName, SAFEARRAY* array) {
    uint64_t bytes = ArrayBytes(array);
    // The length field is a signed 32-bit LONG, so a larger size would not fit. Throwing before
    // the first assignment leaves the header as it was.
    if (bytes > 0x7FFFFFFF) throw std::invalid_argument("Payload array too large");
    mvNewId();
    operation = Op_UpdateVersionsUIDs;
    flags = 1;
    kind = 0;
    auxInt3 = 0;
    aux8 = 0;
    vault = vaultName;
    payloadArray = array;
    // The whole array is the payload; a null array gives length 0 and thus no payload bytes.
    payloadLength = static_cast<LONG>(bytes);
}

// Leaves flags and kind alone, so they go out with whatever values the header already holds.
void CHeader::mvSetVaultOperation(LONG code, const CString& vaultName) {
    mvNewId();
    operation = code;
    vault = vaultName;
}

void CHeader::mvSetVaultOperationOf(LONG code, const GUID& operationId, const CString& vaultName) {
    id = operationId;
    operation = code;
    vault = vaultName;
}
