#pragma once
// The byte buffer in which the system builds and parses what it exchanges with the archive
// servers and keeps on disk (operation headers, command requests and replies, reflected
// commands and command stacks).
//
// One cursor (`position`) serves both reading and writing. Values are little-endian, without
// padding, alignment, type tags or terminators: the reader must know the order of the fields.
// The four fields are open to users: a user that fills a Blob from outside bytes reserves the
// length, copies the bytes to the pointer the reservation returns and sets `size`; `position`
// stays 0, so reading starts at the first byte.
//
// Failures are std::runtime_error thrown by value: "End of blob" when a read needs more bytes
// than remain between `position` and `size` (the cursor is then unchanged), "Out of memory"
// when the buffer cannot be grown or a write would run past 4 GiB (the Blob is then unchanged).
// A string read checks the length its field announces against the bytes that remain before it
// allocates anything.
//
// Strings: a CString travels as a 32-bit BYTE length followed by its UTF-16LE units; a BSTR or
// _bstr_t as a 32-bit count of UTF-16 units followed by the units. Every format of this system
// uses the CString form.
//
// No lock: one thread builds or parses a Blob at a time; a finished Blob shared between threads
// is only read. A Blob is never copied (share it by shared pointer).
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/atl/cstring.h"
#include "platform/com/bstr.h"
#include "platform/com/bstr_t.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/core/wintypes.h"

class Blob {
public:
    BYTE* data = nullptr;  // from realloc, released with free; null while nothing was reserved
    DWORD size = 0;        // valid bytes
    DWORD capacity = 0;    // allocated bytes
    DWORD position = 0;    // where the next read or write starts

    Blob() = default;
    ~Blob();
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    // Makes `capacity` at least n and returns `data` (reserving 0 bytes obtains the pointer).
    // Growth goes to the larger of n and 2 * capacity + 2.
    BYTE* mpoReserve(DWORD n);
    // Copies n bytes in at the cursor, advances it and raises `size` to it when it passed it.
    // Writing after the cursor was moved back overwrites in place and never shortens the Blob.
    void mvWrite(const void* source, DWORD n);
    // Copies n bytes out at the cursor and advances it.
    void mvRead(void* destination, DWORD n);

    Blob& operator<<(int16_t v) { return mrWriteValue(v); }
    Blob& operator<<(uint16_t v) { return mrWriteValue(v); }
    Blob& operator<<(int32_t v) { return mrWriteValue(v); }
    Blob& operator<<(uint32_t v) { return mrWriteValue(v); }
    Blob& operator<<(long v) { return mrWriteValue(static_cast<int64_t>(v)); }
    Blob& operator<<(unsigned long v) { return mrWriteValue(static_cast<uint64_t>(v)); }
    Blob& operator<<(long long v) { return mrWriteValue(static_cast<int64_t>(v)); }
    Blob& operator<<(unsigned long long v) { return mrWriteValue(static_cast<uint64_t>(v)); }
    Blob& operator<<(double v) { return mrWriteValue(v); }
    // A bool has no encoding of its own: formats give 1-byte and 4-byte flags, and the writer
    // must say which.
    Blob& operator<<(bool) = delete;
    Blob& operator<<(const CString& text);
    // The BSTR form: count of UTF-16 units up to the first NUL (0 for a null pointer).
    Blob& operator<<(BSTR text);
    Blob& operator<<(const _bstr_t& text);
    // A VARIANT writes nothing; the one handed in is cleared.
    Blob& operator<<(VARIANT value);

    Blob& operator>>(int16_t& v) { return mrReadValue(v); }
    Blob& operator>>(uint16_t& v) { return mrReadValue(v); }
    Blob& operator>>(int32_t& v) { return mrReadValue(v); }
    Blob& operator>>(uint32_t& v) { return mrReadValue(v); }
    Blob& operator>>(long& v) { return mrReadValue(v); }
    Blob& operator>>(unsigned long& v) { return mrReadValue(v); }
    Blob& operator>>(long long& v) { return mrReadValue(v); }
    Blob& operator>>(unsigned long long& v) { return mrReadValue(v); }
    Blob& operator>>(double& v) { return mrReadValue(v); }
    Blob& operator>>(bool&) = delete;
    // An odd byte length consumes all its bytes and keeps the whole characters before the odd one.
    Blob& operator>>(CString& text);
    Blob& operator>>(_bstr_t& text);
    // Reads nothing.
    Blob& operator>>(VARIANT& value);

private:
    template <typename T>
    Blob& mrWriteValue(T v) {
        static_assert(sizeof(T) <= 8);
        BYTE bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));  // the platform is little-endian (checked in blob.cpp)
        mvWrite(bytes, sizeof(T));
        return *this;
    }
    template <typename T>
    Blob& mrReadValue(T& v) {
        BYTE bytes[sizeof(T)];
        mvRead(bytes, sizeof(T));
        std::memcpy(&v, bytes, sizeof(T));
        return *this;
    }
    // Reads the bytes of a string whose length field announced byteCount, after checking
    // that they are there.
    void mvReadStringBytes(uint64_t byteCount, std::u16string* units);
    // Reads a 32-bit length and the UTF-16LE text it announces, `bytesPerCount` bytes for each
    // unit of the length (1 when it counts bytes, 2 when it counts characters). A failed read
    // leaves the cursor where it was.
    std::wstring moReadPrefixedText(uint32_t bytesPerCount);
};
