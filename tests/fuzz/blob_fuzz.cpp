// Reads outside bytes through every typed read of Blob. The first bytes choose the reads, the
// rest is the Blob's content; a read past the end must fail cleanly with "End of blob".
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "foundation/blob/blob.h"
#include "tests/fuzz/blob_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t programLength = data[0] % 16;
    if (size < 1 + programLength) return 0;
    const uint8_t* program = data + 1;
    Blob blob;
    LoadBlob(blob, program + programLength, size - 1 - programLength);
    try {
        for (size_t round = 0; round < 64; ++round) {
            switch ((programLength ? program[round % programLength] : round) % 8) {
                case 0: { int16_t v; blob >> v; break; }
                case 1: { uint32_t v; blob >> v; break; }
                case 2: { long long v; blob >> v; break; }
                case 3: { double v; blob >> v; break; }
                case 4: { CString v; blob >> v; break; }
                case 5: { _bstr_t v; blob >> v; break; }
                case 6: { char raw[7]; blob.mvRead(raw, sizeof raw); break; }
                default: { VARIANT v; VariantInit(&v); blob >> v; VariantClear(&v); break; }
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
