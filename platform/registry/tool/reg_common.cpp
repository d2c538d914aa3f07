/*
 * Turns command-line text into registry keys, types and value bytes, and turns stored keys and
 * values back into text for the console. Listing reads through the registry calls one index at a
 * time, and the walk builds a full listing of a key before it goes down into the subkeys named
 * there. The two directions of value data share the byte order and type table defined here, so a
 * change to how a type is parsed usually needs the matching change in how it is shown. No state is
 * kept between calls.
 */
#include "platform/registry/tool/reg_common.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "platform/core/casefold.h"
#include "platform/core/utf16.h"

namespace regtool {

namespace {

struct Root {
    const wchar_t* shortName;
    const wchar_t* longName;
    HKEY key;
};

// The entry with a null short name ends the table; loops over it stop there, so new roots go
// before it.
const Root* Roots() {
    static const Root roots[] = {
        {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {L"HKU", L"HKEY_USERS", HKEY_USERS},
        {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {nullptr, nullptr, nullptr},
    };
    return roots;
}

struct TypeEntry {
    DWORD type;
    const wchar_t* name;
};

constexpr TypeEntry kTypes[] = {
    {REG_NONE, L"REG_NONE"},
    {REG_SZ, L"REG_SZ"},
    {REG_EXPAND_SZ, L"REG_EXPAND_SZ"},
    {REG_BINARY, L"REG_BINARY"},
    {REG_DWORD, L"REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, L"REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, L"REG_LINK"},
    {REG_MULTI_SZ, L"REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, L"REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, L"REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, L"REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, L"REG_QWORD"},
};

// 24 elements are enough: a 64-bit number has at most 16 hex digits, plus the terminator.
std::wstring Hex(uint64_t v, bool upper) {
    wchar_t buf[24];
    std::swprintf(buf, 24, upper ? L"%llX" : L"%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::wstring HexBytes(const std::string& bytes) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

uint64_t LittleEndian(const std::string& bytes) {
    uint64_t v = 0;
    // Runs from the last byte to the first, so the first byte ends up lowest: 10 27 00 00 gives
    // 0x2710, which is 10000. Callers check the size first, as more than 8 bytes would shift the
    // top ones out.
    for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

// A number as reg accepts it: decimal, or hexadecimal after "0x".
std::optional<uint64_t> ParseNumber(std::wstring_view text, uint64_t max) {
    // Empty text counts as zero, not as an error.
    if (text.empty()) return 0;
    int base = 10;
    // Needs at least one character after the prefix: a bare "0x" stays decimal and fails at the
    // 'x'.
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (wchar_t c : text) {
        int d;
        if (c >= L'0' && c <= L'9') d = c - L'0';
        else if (base == 16 && c >= L'a' && c <= L'f') d = c - L'a' + 10;
        else if (base == 16 && c >= L'A' && c <= L'F') d = c - L'A' + 10;
        else return std::nullopt;
        // Tests before multiplying, so v never passes max or wraps. With max 255 in decimal, "256"
        // arrives here with v = 25 and d = 6; (255 - 6) / 10 is 24, so it is refused, while "255"
        // compares 25 with 25 and passes.
        if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace

std::optional<KeyName> ParseKeyName(std::wstring_view text) {
    size_t cut = text.find(L'\\');
    std::wstring_view rootText = text.substr(0, cut);
    std::wstring_view rest = cut == std::wstring_view::npos ? std::wstring_view() : text.substr(cut + 1);
    while (!rest.empty() && rest.back() == L'\\') rest.remove_suffix(1);
    // Trailing backslashes are already gone, so what is refused here is an empty path element at
    // the start or in the middle. A remote name such as \\server\HKLM fails here too: its root
    // text is empty and the rest starts with a backslash.
    if (rest.find(L"\\\\") != std::wstring_view::npos || (!rest.empty() && rest.front() == L'\\'))
        return std::nullopt;
    for (const Root* r = Roots(); r->shortName; ++r) {
        if (platform::EqualsNoCase(rootText, r->shortName) || platform::EqualsNoCase(rootText, r->longName)) {
            KeyName name;
            name.root = r->key;
            name.sub = rest;
            name.display = r->longName;
            if (!rest.empty()) name.display += L"\\" + name.sub;
            return name;
        }
    }
    return std::nullopt;
}

bool ListValues(HKEY key, std::vector<Value>* out, LONG* error) {
    out->clear();
    for (DWORD index = 0;; ++index) {
        // The sizes are asked for again before every value, because another process may change the
        // key during the listing.
        DWORD nameMax = 0, dataMax = 0;
        LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nameMax,
                                   &dataMax, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return *error = rc, false;
        // The reported length leaves out the terminator, but the size passed to RegEnumValueW must
        // include it.
        std::vector<wchar_t> name(nameMax + 1);
        std::string data(dataMax, '\0');
        DWORD nameLen = static_cast<DWORD>(name.size()), dataLen = dataMax;
        Value v;
        rc = RegEnumValueW(key, index, name.data(), &nameLen, nullptr, &v.type,
                           reinterpret_cast<BYTE*>(data.data()), &dataLen);
        if (rc == ERROR_NO_MORE_ITEMS) return true;
        if (rc == ERROR_MORE_DATA) {  // the value grew in between: ask again
            // Cancels the loop's increment so that the same index is read again. At index 0 the
            // unsigned value wraps to its maximum and the increment brings it back to 0.
            --index;
            continue;
        }
        if (rc != ERROR_SUCCESS) return *error = rc, false;
        v.name.assign(name.data(), nameLen);
        v.bytes.assign(data.data(), dataLen);
        out->push_back(std::move(v));
    }
}

bool ListSubKeys(HKEY key, std::vector<std::wstring>* out, LONG* error) {
    out->clear();
    // The longest key name is 255 units, so with the terminator this buffer fits any subkey name.
    std::vector<wchar_t> name(256);
    for (DWORD index = 0;; ++index) {
        // Reset on every turn, since the call replaces the buffer size with the length of the name
        // it found.
        DWORD len = static_cast<DWORD>(name.size());
        LONG rc = RegEnumKeyExW(key, index, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return true;
        if (rc != ERROR_SUCCESS) return *error = rc, false;
        out->emplace_back(name.data(), len);
    }
}

// The handle must allow both reading values and listing subkeys. Both lists are complete before
// visit runs, and the names to descend into come from that snapshot, so subkeys made later are not
// visited.
LONG WalkKeys(HKEY key, const std::wstring& display, bool recurse, const std::function<void(const KeyListing&)>& visit) {
    KeyListing listing;
    listing.display = display;
    LONG rc = ERROR_SUCCESS;
    if (!ListValues(key, &listing.values, &rc) || !ListSubKeys(key, &listing.subKeys, &rc)) return rc;
    visit(listing);
    if (!recurse) return ERROR_SUCCESS;
    for (const auto& name : listing.subKeys) {
        HKEY child = nullptr;
        rc = RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &child);
        // The name was listed but the key was gone before it could be opened; the walk goes on
        // with the next one.
        if (rc == ERROR_FILE_NOT_FOUND) continue;
        if (rc != ERROR_SUCCESS) return rc;
        rc = WalkKeys(child, display + L"\\" + name, true, visit);
        // Closed before the result is checked, so a failure deeper down leaves no handle open. One
        // handle per level is open during the descent.
        RegCloseKey(child);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

std::wstring TypeName(DWORD type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return L"REG_UNKNOWN";
}

std::optional<DWORD> TypeFromName(std::wstring_view name) {
    // The two little-endian names are aliases with the same numbers as REG_DWORD and REG_QWORD, so
    // the type table cannot hold them as separate entries.
    if (platform::EqualsNoCase(name, L"REG_DWORD_LITTLE_ENDIAN")) return REG_DWORD;
    if (platform::EqualsNoCase(name, L"REG_QWORD_LITTLE_ENDIAN")) return REG_QWORD;
    // Narrower than the table used for display: REG_LINK and the resource types can be shown but
    // not named as input.
    for (DWORD type : {REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD, REG_BINARY,
                       REG_NONE})
        if (platform::EqualsNoCase(name, TypeName(type))) return type;
    return std::nullopt;
}

std::vector<std::wstring> MultiStrings(const std::string& bytes) {
    std::wstring all = platform::FromUtf16LE(bytes);
    std::vector<std::wstring> out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(L'\0', pos);
        if (end == pos) break;  // an empty string ends the list
        // Data that ends without a terminator still yields its last string.
        out.push_back(all.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos));
        if (end == std::wstring::npos) break;
        pos = end + 1;
    }
    return out;
}

std::wstring ShowData(const Value& v) {
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return platform::RegStringText(v.bytes.data(), v.bytes.size());
        case REG_MULTI_SZ: {
            std::wstring out;
            for (const auto& s : MultiStrings(v.bytes)) {
                // Writes a visible backslash and zero between strings, not a NUL character.
                if (!out.empty()) out += L"\\0";
                out += s;
            }
            return out;
        }
        case REG_DWORD:
            // A number type with the wrong size leaves the switch and is shown as raw hex bytes,
            // so damaged data stays visible.
            if (v.bytes.size() == 4) return L"0x" + Hex(LittleEndian(v.bytes), false);
            break;
        case REG_QWORD:
            if (v.bytes.size() == 8) return L"0x" + Hex(LittleEndian(v.bytes), false);
            break;
        case REG_DWORD_BIG_ENDIAN:
            if (v.bytes.size() == 4) {
                // Reversed first, so 00 00 00 2A becomes 2A 00 00 00 and shows as 0x2a.
                std::string le(v.bytes.rbegin(), v.bytes.rend());
                return L"0x" + Hex(LittleEndian(le), false);
            }
            break;
        default:
            break;
    }
    return HexBytes(v.bytes);
}

std::optional<std::string> DataFromText(DWORD type, std::wstring_view text, std::wstring_view separator) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return platform::RegStringBytes(text);
        case REG_MULTI_SZ: {
            std::string bytes;
            while (!text.empty()) {
                // With an empty separator the whole text becomes one string.
                size_t cut = separator.empty() ? std::wstring_view::npos : text.find(separator);
                bytes += platform::RegStringBytes(text.substr(0, cut));
                if (cut == std::wstring_view::npos) break;
                text.remove_prefix(cut + separator.size());
            }
            // The extra NUL ends the list. "a,b" split at "," gives a, NUL, b, NUL, NUL, which is
            // 10 bytes; empty text gives just these 2.
            bytes.append(2, '\0');
            return bytes;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
        case REG_QWORD: {
            size_t width = type == REG_QWORD ? 8 : 4;
            // The limit follows the width, so a number too large for the type is refused instead
            // of cut short.
            auto v = ParseNumber(text, width == 8 ? UINT64_MAX : UINT32_MAX);
            if (!v) return std::nullopt;
            std::string bytes(width, '\0');
            for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((*v >> (8 * i)) & 0xFF);
            if (type == REG_DWORD_BIG_ENDIAN) bytes.assign(bytes.rbegin(), bytes.rend());
            return bytes;
        }
        default: {  // REG_BINARY, REG_NONE: pairs of hex digits
            if (text.size() % 2) return std::nullopt;
            std::string bytes;
            for (size_t i = 0; i < text.size(); i += 2) {
                // The added prefix makes ParseNumber read the pair as hexadecimal: "1F" becomes
                // "0x1F" and gives the byte 31.
                auto v = ParseNumber(std::wstring(L"0x") + std::wstring(text.substr(i, 2)), 0xFF);
                if (!v) return std::nullopt;
                bytes.push_back(static_cast<char>(*v));
            }
            return bytes;
        }
    }
}

// Flushed at once, so a question without a line break is visible before Confirm waits for the
// answer.
void Out(std::wstring_view text) { std::cout << platform::ToUtf8(text) << std::flush; }

void Err(std::wstring_view text) { std::cerr << platform::ToUtf8(text) << std::flush; }

bool Confirm(std::wstring_view question) {
    Out(question);
    std::string answer;
    // End of input counts as no. The line break stands in for the Enter that was never typed.
    if (!std::getline(std::cin, answer)) {
        Out(L"\n");
        return false;
    }
    std::wstring a = platform::FromUtf8(answer);
    while (!a.empty() && (a.back() == L'\r' || a.back() == L' ')) a.pop_back();
    return platform::EqualsNoCase(a, L"y") || platform::EqualsNoCase(a, L"yes");
}

}  // namespace regtool
