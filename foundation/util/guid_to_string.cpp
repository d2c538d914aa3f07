#include "foundation/util/guid_to_string.h"

#include <cwchar>

#include "platform/core/guid.h"

CString GuidToString(const GUID& guid) {
    constexpr int kLength = 36;
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&guid, &text) != RPC_S_OK || !text) return CString();
    // Never more than the 36 characters, and never past the converted text's own end.
    CString out(text, static_cast<int>(::wcsnlen(text, kLength)));
    RpcStringFreeW(&text);
    return out;
}
