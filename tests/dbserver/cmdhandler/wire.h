#pragma once
// Request and reply bytes written out by hand, independently of the service's own Blob: int32
// little-endian, texts as a 32-bit byte length and UTF-16LE units.
#include <cstdint>
#include <cstring>
#include <string>

#include "dbserver/cmdhandler/db_cmd_handler.h"
#include "foundation/blob/blob.h"
#include "platform/core/utf16.h"

namespace wire {

// The replies the handler gives a request it cannot take.
inline constexpr uint32_t kInvalidArg = 0x80070057;
inline constexpr wchar_t kInvalidArguments[] = L"Invalid arguments to database server.";
inline constexpr wchar_t kOutOfMemory[] = L"VELTRANO VLT Database server out of memory.";

inline std::string I32(uint32_t v) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return bytes;
}

inline std::string Text(const std::wstring& text) {
    const std::string units = platform::ToUtf16LE(text);
    return I32(static_cast<uint32_t>(units.size())) + units;
}

// A request of version 1 for `command` with these texts.
template <class... Texts>
std::string Request(int32_t command, const Texts&... texts) {
    std::string bytes = I32(1) + I32(static_cast<uint32_t>(command));
    ((bytes += Text(texts)), ...);
    return bytes;
}

inline std::string Reply(uint32_t hr, const std::wstring& message, const std::string& output = {}) {
    return I32(hr) + Text(message) + output;
}

// The reply of `handler` to the request bytes.
inline std::string Run(DbCmdHandler& handler, const std::string& request) {
    Blob in;
    if (!request.empty()) std::memcpy(in.mpoReserve(static_cast<DWORD>(request.size())), request.data(), request.size());
    in.size = static_cast<DWORD>(request.size());
    Blob out;
    handler.mvHandleCommand(in, out);
    return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

}  // namespace wire
