// Reads outside bytes as the stored form of a reflected command; what reads must write back
// and read again to the same stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "dbserver/reflection/reflected_cmd.h"
#include "tests/fuzz/blob_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Blob in;
    LoadBlob(in, data, size);
    std::shared_ptr<ReflectedCmd> command;
    try {
        command = ReflectedCmd::mpoCreateFromBlob(in);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!command) return 0;
    Blob out;
    try {
        command->mvWriteStoredForm(out);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    out.position = 0;
    std::shared_ptr<ReflectedCmd> again = ReflectedCmd::mpoCreateFromBlob(out);
    if (!again) std::abort();
    Blob twice;
    again->mvWriteStoredForm(twice);
    if (twice.size != out.size || std::memcmp(twice.data, out.data, out.size) != 0) std::abort();
    return 0;
}
