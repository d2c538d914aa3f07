/*
 * Creates random GUIDs and converts them to and from text. Both creation calls share NewGuid and
 * differ only in their error codes. All formatting goes through GuidText and all parsing through
 * ParseGuid; the exported functions around them add the brace rules, buffer checks and ownership
 * of the returned string.
 */
#include "platform/core/guid.h"

#include <cstring>
#include <new>

#include "platform/core/kernel_random.h"

namespace {

bool NewGuid(GUID* guid) {
    GUID g;
    // The bytes are drawn into a local, so on failure the caller gets GUID_NULL and not a partly
    // filled value.
    if (!platform::KernelRandom(&g, sizeof g)) {
        *guid = GUID_NULL;
        return false;
    }
    // Marks the value as a version 4 (random) UUID: the top four bits of Data3 become 4 and the
    // top two bits of Data4[0] become binary 10. For example 0xABCD becomes 0x4BCD, and 0xFF
    // becomes 0xBF.
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    *guid = g;
    return true;
}

// 32 hex digits and 4 dashes, without braces or terminator.
constexpr size_t kTextLength = 36;

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

HRESULT FromBracedString(LPCOLESTR text, GUID* out) {
    if (!out) return E_INVALIDARG;
    if (!text) {
        *out = GUID_NULL;
        return S_OK;
    }
    std::wstring_view t(text);
    // ParseGuid also accepts text without braces, so the braced length is required here first.
    // ParseGuid then checks the closing brace.
    if (t.size() != kTextLength + 2 || t.front() != L'{') return CO_E_CLASSSTRING;
    return platform::ParseGuid(t, out) ? S_OK : CO_E_CLASSSTRING;
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    return NewGuid(guid) ? S_OK : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
}

RPC_STATUS UuidCreate(UUID* uuid) {
    if (!uuid) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
    return NewGuid(uuid) ? RPC_S_OK : static_cast<RPC_STATUS>(ERROR_GEN_FAILURE);
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    // 36 characters, two braces and the terminator make 39; the returned count includes the
    // terminator.
    constexpr int kNeeded = static_cast<int>(kTextLength) + 3;
    if (!text || capacity < kNeeded) return 0;
    std::wstring s = platform::GuidText(guid, true, true);
    std::wmemcpy(text, s.c_str(), s.size() + 1);
    return kNeeded;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) { return FromBracedString(text, clsid); }

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) { return FromBracedString(text, iid); }

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
    if (!uuid || !text) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
    std::wstring s = platform::GuidText(*uuid, false, false);
    // The caller owns this array and must release it with RpcStringFreeW, whose delete[] matches
    // this new[].
    auto* out = new (std::nothrow) wchar_t[s.size() + 1];
    if (!out) return RPC_S_OUT_OF_MEMORY;
    std::wmemcpy(out, s.c_str(), s.size() + 1);
    *text = out;
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
    if (text) {
        delete[] *text;
        *text = nullptr;
    }
    return RPC_S_OK;
}

namespace platform {

std::wstring GuidText(const GUID& g, bool braces, bool upper) {
    const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    std::wstring out;
    out.reserve(kTextLength + 2);
    auto hex = [&](uint64_t v, int count) {
        // Starts at the highest digit and keeps leading zeros: 0x2A with count 4 gives "002a".
        for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) out.push_back(digits[(v >> shift) & 0xF]);
    };
    if (braces) out.push_back(L'{');
    hex(g.Data1, 8);
    out.push_back(L'-');
    hex(g.Data2, 4);
    out.push_back(L'-');
    hex(g.Data3, 4);
    out.push_back(L'-');
    hex(g.Data4[0], 2);
    hex(g.Data4[1], 2);
    out.push_back(L'-');
    for (int i = 2; i < 8; ++i) hex(g.Data4[i], 2);
    if (braces) out.push_back(L'}');
    return out;
}

bool ParseGuid(std::wstring_view text, GUID* guid) {
    if (!guid) return false;
    if (text.size() == kTextLength + 2) {
        if (text.front() != L'{' || text.back() != L'}') return false;
        text = text.substr(1, kTextLength);
    }
    if (text.size() != kTextLength) return false;
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < kTextLength;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != L'-') return false;
            ++i;
            continue;
        }
        // Each group between dashes has an even number of digits, so a pair never spans a dash.
        // The last pair sits at 34 and 35, which keeps i + 1 inside the text and fills exactly 16
        // bytes.
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    GUID g;
    // The text puts the highest byte first. Building the integers with shifts gives the same
    // values on any host byte order, while Data4 is plain bytes and is copied as it stands. *guid
    // is assigned only after the whole text has parsed.
    g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
              static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    *guid = g;
    return true;
}

}  // namespace platform
