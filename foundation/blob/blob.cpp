/*
 * Implements a growing byte buffer with one cursor. Each write goes through mvWrite, which
 * reserves room before it copies, and each read checks the bytes left before it copies or moves
 * the cursor. Strings are converted between wide text and UTF-16 on the way, behind a 32-bit
 * length whose unit depends on the string type.
 */
#include "foundation/blob/blob.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"

static_assert(std::endian::native == std::endian::little,
              "Blob copies values in memory order, which must be the little-endian wire order");

namespace {

const char kEndOfBlob[] = "End of blob";
const char kOutOfMemory[] = "Out of memory";

// The UTF-16 units of a wide text, as they go on the wire.
std::u16string UnitsOf(const wchar_t* text, size_t length) {
    return platform::ToUtf16(std::wstring_view(text, length));
}

}  // namespace

Blob::~Blob() {
    std::free(data);
    data = nullptr;
    size = capacity = position = 0;
}

BYTE* Blob::mpoReserve(DWORD n) {
    if (capacity < n) {
        // From an empty Blob, one-byte writes grow the capacity 0, 2, 6, 14. Near 4 GiB the
        // doubled value wraps to a small number, and the comparison then picks n.
        DWORD grown = 2 * capacity + 2;  // unsigned 32-bit, as the format's sizes are
        DWORD newCapacity = n > grown ? n : grown;
        void* moved = std::realloc(data, newCapacity);
        // A failed realloc leaves the old block allocated, so data and capacity must not change
        // before this check.
        if (moved == nullptr) throw std::runtime_error(kOutOfMemory);
        data = static_cast<BYTE*>(moved);
        capacity = newCapacity;
    }
    return data;
}

void Blob::mvWrite(const void* source, DWORD n) {
    uint64_t end = uint64_t{position} + n;
    // A sum past 4 GiB would wrap the reservation to a small size and the copy would run past it.
    if (end > UINT32_MAX) throw std::runtime_error(kOutOfMemory);
    mpoReserve(static_cast<DWORD>(end));
    if (n != 0) std::memcpy(data + position, source, n);
    position = static_cast<DWORD>(end);
    // After the cursor went back to 0, writing 4 bytes into a Blob of 10 leaves size at 10.
    if (position > size) size = position;
}

void Blob::mvRead(void* destination, DWORD n) {
    // The sum is taken in 64 bits; in 32 bits a large n could wrap it below size and pass the
    // check.
    if (uint64_t{position} + n > size) throw std::runtime_error(kEndOfBlob);
    if (n != 0) std::memcpy(destination, data + position, n);
    position += n;
}

void Blob::mvReadStringBytes(uint64_t byteCount, std::u16string* units) {
    if (uint64_t{position} + byteCount > size) throw std::runtime_error(kEndOfBlob);
    // A byteCount of 5 gives 2 units: 4 bytes are copied, but the cursor below moves by 5.
    units->resize(static_cast<size_t>(byteCount / 2));
    if (!units->empty()) std::memcpy(units->data(), data + position, units->size() * 2);
    position += static_cast<DWORD>(byteCount);
}

Blob& Blob::operator<<(const CString& text) {
    std::u16string units = UnitsOf(static_cast<LPCWSTR>(text), static_cast<size_t>(text.GetLength()));
    uint64_t byteLength = uint64_t{units.size()} * 2;
    // The field counts bytes, so "ab" is announced as 4 here and as 2 in the BSTR form.
    if (byteLength > UINT32_MAX) throw std::runtime_error(kOutOfMemory);
    *this << static_cast<uint32_t>(byteLength);
    if (byteLength != 0) mvWrite(units.data(), static_cast<DWORD>(byteLength));
    return *this;
}

Blob& Blob::operator<<(BSTR text) {
    std::u16string units = text == nullptr ? std::u16string() : UnitsOf(text, std::wcslen(text));
    if (uint64_t{units.size()} * 2 > UINT32_MAX) throw std::runtime_error(kOutOfMemory);
    *this << static_cast<uint32_t>(units.size());
    if (!units.empty()) mvWrite(units.data(), static_cast<DWORD>(units.size() * 2));
    return *this;
}

Blob& Blob::operator<<(const _bstr_t& text) {
    const wchar_t* wide = static_cast<const wchar_t*>(text);
    return *this << const_cast<BSTR>(wide);  // only read
}

Blob& Blob::operator<<(VARIANT value) {
    VariantClear(&value);
    return *this;
}

std::wstring Blob::moReadPrefixedText(uint32_t bytesPerCount) {
    DWORD start = position;
    uint32_t count = 0;
    *this >> count;
    // A string read may be a password (a scope's logon): its working copies are wiped. They
    // are made at their final size, so none leaves a copy in a buffer it outgrew.
    std::u16string units;
    platform::WipeOnExit wipeUnits(units);
    try {
        // Widened before multiplying: a count of 0x80000000 at 2 bytes each would wrap to 0 in 32
        // bits and pass as an empty string.
        mvReadStringBytes(uint64_t{count} * bytesPerCount, &units);
    } catch (...) {
        // Reading the count already moved the cursor by 4, so the failed read has to step back
        // over it.
        position = start;
        throw;
    }
    return platform::FromUtf16(units);
}

Blob& Blob::operator>>(CString& text) {
    std::wstring wide = moReadPrefixedText(1);
    platform::WipeOnExit wipeWide(wide);
    text = CString(wide.data(), static_cast<int>(wide.size()));
    return *this;
}

Blob& Blob::operator>>(_bstr_t& text) {
    std::wstring wide = moReadPrefixedText(2);
    platform::WipeOnExit wipeWide(wide);
    // The explicit length keeps NUL characters inside the text. The _bstr_t below takes over this
    // allocation (false means no copy), so it is not freed here.
    BSTR fresh = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (fresh == nullptr) _com_issue_error(E_OUTOFMEMORY);
    text = _bstr_t(fresh, false);
    return *this;
}

Blob& Blob::operator>>(VARIANT&) { return *this; }
