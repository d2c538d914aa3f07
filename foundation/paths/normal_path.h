#pragma once
// Paths that come from outside (an archive server's catalog location or scope path) are
// accepted only in one plain form, so that what they name is what they say.
#include <string_view>

// True for an absolute path ("/" first) without empty, "." or ".." components, without a
// trailing '/' (except "/" itself) and without NUL or control characters.
bool IsAbsoluteNormalPath(std::wstring_view path);
