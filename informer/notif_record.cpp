/*
 * Converts a notification between its struct and its wire bytes, field by field at fixed offsets,
 * so the result does not depend on the byte order of the machine.
 */
#include "informer/notif_record.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/core/utf16.h"

namespace {

void Put32(uint8_t* at, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    // Shifting the unsigned copy keeps negative values exact: -2 goes out as FE FF FF FF.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t Get32(const uint8_t* at) {
    uint32_t v = 0;
    // The cast comes before the shift because a byte of 0x80 or more, moved up by 24 as an int,
    // would reach the sign bit.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

}  // namespace

void NotifRecord::mvSetVault(std::wstring_view vault) {
    std::u16string units = platform::ToUtf16(vault);
    size_t count = units.size() < kVaultUnits ? units.size() : kVaultUnits;
    // Clears the whole field first, so a short name leaves no tail of a longer one set earlier.
    std::fill(std::begin(wszVault), std::end(wszVault), u'\0');
    std::copy_n(units.begin(), count, wszVault);
}

std::array<uint8_t, NotifRecord::kSize> NotifRecord::moToBytes() const {
    // Bytes 518 and 519 are not written below; they are zero because the array starts zeroed,
    // whatever the padding member holds.
    std::array<uint8_t, kSize> bytes{};
    Put32(&bytes[0], lReserved);
    for (size_t i = 0; i < kVaultUnits; ++i) {
        bytes[4 + 2 * i] = static_cast<uint8_t>(wszVault[i] & 0xFF);
        bytes[5 + 2 * i] = static_cast<uint8_t>(wszVault[i] >> 8);
    }
    Put32(&bytes[520], eType);
    Put32(&bytes[524], lParam1);
    Put32(&bytes[528], lParam2);
    Put32(&bytes[532], lStatus);
    return bytes;
}

// The caller must supply all 536 bytes, as no length is passed or checked.
void NotifRecord::mvFromBytes(const uint8_t* bytes) {
    lReserved = Get32(bytes);
    for (size_t i = 0; i < kVaultUnits; ++i)
        wszVault[i] = static_cast<char16_t>(bytes[4 + 2 * i] | (bytes[5 + 2 * i] << 8));
    padding = static_cast<uint16_t>(bytes[518] | (bytes[519] << 8));
    eType = Get32(&bytes[520]);
    lParam1 = Get32(&bytes[524]);
    lParam2 = Get32(&bytes[528]);
    lStatus = Get32(&bytes[532]);
}
