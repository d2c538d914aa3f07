// Parses outside bytes as an operation header; what parses must write back and parse again to
// the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "foundation/blob/blob.h"
#include "foundation/header/header.h"
#include "tests/fuzz/blob_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Blob in;
    LoadBlob(in, data, size);
    CHeader header;
    try {
        if (!header.mbReadFromBlob(in)) return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    header.mbIsValid();
    Blob out;
    try {
        header.mvWriteToBlob(out);
    } catch (const std::invalid_argument&) {
        return 0;  // a header too large to send is refused before anything is written
    }
    out.position = 0;
    CHeader again;
    if (!again.mbReadFromBlob(out)) std::abort();
    Blob twice;
    again.mvWriteToBlob(twice);
    if (twice.size != out.size || std::memcmp(twice.data, out.data, out.size) != 0) std::abort();
    return 0;
}
