#pragma once
// The byte form of a cached mail's body file: UTF-16LE text after the byte-order mark FF FE,
// every line feed written as carriage return plus line feed and read back as a line feed (the
// text-file convention of the folder's other readers). A carriage return that was already in
// front of a line feed survives the round trip, so every body reads back exactly as written.
#include <cstddef>
#include <string>
#include <string_view>

namespace dbserver {

// The largest body file the cache writes or reads: far beyond any mail a server accepts, and
// a bound on what a damaged or foreign file can make a reader allocate.
inline constexpr size_t kMaxMailBodyFileBytes = 64u << 20;

// The file bytes of `body`, mark included.
std::string EncodeMailBody(std::wstring_view body);

// The body held by `bytes`: the mark is skipped when present, CR LF becomes LF, an odd last
// byte is ignored, and the text ends at its first NUL.
std::wstring DecodeMailBody(std::string_view bytes);

}  // namespace dbserver
