#pragma once
// Fills a Blob with a fuzzer's input as a receiver fills one from the network.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/blob/blob.h"

inline void LoadBlob(Blob& blob, const uint8_t* data, size_t size) {
    BYTE* to = blob.mpoReserve(static_cast<DWORD>(size));
    if (size > 0) std::memcpy(to, data, size);
    blob.size = static_cast<DWORD>(size);
}
