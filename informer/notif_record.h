#pragma once
// The wire record of one notification: 536 bytes, little-endian.
//   0    4    lReserved  signed, 0 when sent
//   4    514  wszVault   257 UTF-16LE units: the vault name cut to 257 units and filled up with
//                        zero units (a name of 257 units or more has no terminating zero)
//   518  2    padding    0
//   520  4    eType      the NotifType value
//   524  4    lParam1
//   528  4    lParam2
//   532  4    lStatus    0 when sent; in the archive server's reply, its result (negative =
//                        failure)
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "informer/harkline_lib.h"

struct NotifRecord {
    static constexpr size_t kVaultUnits = 257;
    static constexpr size_t kSize = 536;

    int32_t lReserved = 0;
    char16_t wszVault[kVaultUnits] = {};
    uint16_t padding = 0;
    int32_t eType = 0;
    int32_t lParam1 = 0;
    int32_t lParam2 = 0;
    int32_t lStatus = 0;

    // Puts the vault name in, cut to 257 units, the rest zeroed.
    void mvSetVault(std::wstring_view vault);
    std::array<uint8_t, kSize> moToBytes() const;
    void mvFromBytes(const uint8_t* bytes);
};

static_assert(offsetof(NotifRecord, wszVault) == 4);
static_assert(offsetof(NotifRecord, eType) == 520);
static_assert(offsetof(NotifRecord, lParam1) == 524);
static_assert(offsetof(NotifRecord, lParam2) == 528);
static_assert(offsetof(NotifRecord, lStatus) == 532);
static_assert(sizeof(NotifRecord) == NotifRecord::kSize);
