/*
 * Converts UTF-8 to the library's wide text, null becoming empty.
 */
#include "suite/querant/sp_str.h"

#include "platform/core/utf16.h"

SpStr::SpStr(const char* text) : text_(text ? platform::FromUtf8(text) : std::wstring()) {}
