/*
 * Converts registry keys to .reg text and .reg text back to a list of changes. On the way out,
 * ExportText walks the keys, ValueLine picks a form for each value and EncodeRegFile turns the
 * finished text into bytes. On the way in, ParseRegFile decodes the bytes, splits them into
 * trimmed lines and builds the changes in file order, without touching the registry itself. The
 * two directions mirror each other, so a change to a form written by ValueLine or HexLines needs a
 * matching one in ParseData or HexBytes.
 */
#include "platform/registry/tool/reg_file.h"

#include <cwchar>

#include "platform/core/utf16.h"

namespace regtool {

namespace {

const wchar_t kHeader[] = L"Windows Registry Editor Version 5.00";
// Counts the characters of a line with its trailing backslash but without CR LF.
constexpr size_t kMaxLine = 80;

// Escapes just the backslash and the quote, which TakeQuoted undoes: C:\x is written as "C:\\x".
std::wstring Quoted(std::wstring_view s) {
    std::wstring out = L"\"";
    for (wchar_t c : s) {
        if (c == L'\\' || c == L'"') out.push_back(L'\\');
        out.push_back(c);
    }
    out.push_back(L'"');
    return out;
}

// A REG_SZ value that a quoted string can carry unchanged: one terminator at the end and no
// other NUL, no line break. Anything else is written as hex(1) so that it comes back as stored.
bool PlainString(const Value& v, std::wstring* text) {
    // The size test must come first, as the next line reads the last two bytes. Empty data has no
    // terminator, so it fails here too.
    if (v.type != REG_SZ || v.bytes.size() < 2 || v.bytes.size() % 2) return false;
    if (v.bytes[v.bytes.size() - 1] != '\0' || v.bytes[v.bytes.size() - 2] != '\0') return false;
    std::wstring s = platform::FromUtf16LE(v.bytes.data(), v.bytes.size() - 2);
    // The length 3 is spelled out because the literal starts with a NUL and would otherwise be
    // taken as empty.
    if (s.find_first_of(std::wstring_view(L"\0\r\n", 3)) != std::wstring::npos) return false;
    *text = std::move(s);
    return true;
}

// `line` comes in holding the name and type prefix and is the line being filled; `out` collects
// the finished ones. With no bytes the prefix is returned alone, which HexBytes reads back as
// empty data.
std::wstring HexLines(std::wstring line, const std::string& bytes) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, a byte such as 0xF0 would be negative and index outside `digits`
        // without this cast.
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        std::wstring token{digits[b >> 4], digits[b & 15]};
        if (i + 1 < bytes.size()) token.push_back(L',');
        // The extra 1 leaves room for the backslash. At 76 characters a token "ab," still fits, 76
        // + 3 + 1 = 80; at 77 it moves to a new line. The first byte stays beside the prefix
        // however long the name is.
        if (i > 0 && line.size() + token.size() + 1 > kMaxLine) {
            out += line + L"\\\r\n";
            line = L"  ";
        }
        line += token;
    }
    return out + line;
}

// Tries the readable forms first and falls back to hex, so data that does not fit its type is
// kept: a REG_DWORD of 3 bytes is written as hex(4).
std::wstring ValueLine(const Value& v) {
    std::wstring head = (v.name.empty() ? std::wstring(L"@") : Quoted(v.name)) + L"=";
    std::wstring text;
    if (PlainString(v, &text)) return head + Quoted(text);
    if (v.type == REG_DWORD && v.bytes.size() == 4) {
        DWORD d = 0;
        // The bytes are stored lowest first, so the loop starts from the last: 10 00 00 00 becomes
        // dword:00000010.
        for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.bytes[i]);
        wchar_t buf[16];
        std::swprintf(buf, 16, L"dword:%08x", d);
        return head + buf;
    }
    if (v.type == REG_BINARY) return HexLines(head + L"hex:", v.bytes);
    wchar_t type[24];
    // The type number is in hex too, so REG_QWORD, 11, gives hex(b).
    std::swprintf(type, 24, L"hex(%x):", v.type);
    return HexLines(head + type, v.bytes);
}

// Returns a view into the same text. The CR is stripped at the end because lines are split at LF
// alone.
std::wstring_view Trim(std::wstring_view s) {
    while (!s.empty() && (s.front() == L' ' || s.front() == L'\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == L' ' || s.back() == L'\t' || s.back() == L'\r')) s.remove_suffix(1);
    return s;
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// 1 to `maxDigits` hex digits, the whole of `s`.
bool HexNumber(std::wstring_view s, size_t maxDigits, uint64_t* out) {
    // An empty `s` is refused, so "dword:" without digits fails. The callers pass 2 or 8 digits,
    // well within 64 bits.
    if (s.empty() || s.size() > maxDigits) return false;
    uint64_t v = 0;
    for (wchar_t c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

// A quoted string at the start of `s`; `s` is left after the closing quote.
bool TakeQuoted(std::wstring_view* s, std::wstring* out) {
    if (s->empty() || s->front() != L'"') return false;
    out->clear();
    for (size_t i = 1; i < s->size(); ++i) {
        wchar_t c = (*s)[i];
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the string.
        if (c == L'\\' && i + 1 < s->size()) {
            out->push_back((*s)[++i]);
        } else if (c == L'"') {
            s->remove_prefix(i + 1);
            return true;
        } else {
            out->push_back(c);
        }
    }
    // There was no closing quote. `s` is unchanged, but `out` may hold part of the text.
    return false;
}

bool HexBytes(std::wstring_view list, std::string* out) {
    out->clear();
    list = Trim(list);
    // An empty list is valid and means data of zero length. A trailing comma is not: "01," leaves
    // an empty last item, which HexNumber refuses.
    if (list.empty()) return true;
    while (true) {
        size_t cut = list.find(L',');
        uint64_t b = 0;
        if (!HexNumber(Trim(list.substr(0, cut)), 2, &b)) return false;
        out->push_back(static_cast<char>(b));
        if (cut == std::wstring_view::npos) return true;
        list.remove_prefix(cut + 1);
    }
}

// Sets the type and bytes of `v` and leaves its name alone. For "-" it sets just `remove`.
bool ParseData(std::wstring_view data, Value* v, bool* remove) {
    *remove = false;
    data = Trim(data);
    if (data == L"-") {
        *remove = true;
        return true;
    }
    if (!data.empty() && data.front() == L'"') {
        std::wstring text;
        if (!TakeQuoted(&data, &text) || !Trim(data).empty()) return false;
        v->type = REG_SZ;
        v->bytes = platform::RegStringBytes(text);
        return true;
    }
    if (data.substr(0, 6) == L"dword:") {
        uint64_t d = 0;
        if (!HexNumber(data.substr(6), 8, &d)) return false;
        v->type = REG_DWORD;
        v->bytes.clear();
        // Writes the lowest byte first, the reverse of the loop in ValueLine.
        for (int i = 0; i < 4; ++i) v->bytes.push_back(static_cast<char>((d >> (8 * i)) & 0xFF));
        return true;
    }
    if (data.substr(0, 4) == L"hex:") {
        v->type = REG_BINARY;
        return HexBytes(data.substr(4), &v->bytes);
    }
    if (data.substr(0, 4) == L"hex(") {
        size_t close = data.find(L"):");
        uint64_t type = 0;
        // `close` is at least 4, since "hex(" holds no closing bracket, so the subtraction cannot
        // wrap.
        if (close == std::wstring_view::npos || !HexNumber(data.substr(4, close - 4), 8, &type)) return false;
        v->type = static_cast<DWORD>(type);
        return HexBytes(data.substr(close + 2), &v->bytes);
    }
    return false;
}

// The byte-order mark decides the encoding and is dropped, as it would spoil the comparison with
// kHeader.
std::wstring Decode(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        return platform::FromUtf16LE(bytes.data() + 2, bytes.size() - 2);
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return platform::FromUtf8(bytes.substr(3));
    return platform::FromUtf8(bytes);
}

}  // namespace

bool ExportText(HKEY key, const std::wstring& display, std::wstring* text, LONG* error) {
    *text = std::wstring(kHeader) + L"\r\n\r\n";
    *error = WalkKeys(key, display, true, [&](const KeyListing& k) {
        *text += L"[" + k.display + L"]\r\n";
        for (const auto& v : k.values) *text += ValueLine(v) + L"\r\n";
        *text += L"\r\n";
    });
    return *error == ERROR_SUCCESS;
}

std::string EncodeRegFile(const std::wstring& text) { return "\xFF\xFE" + platform::ToUtf16LE(text); }

bool ParseRegFile(const std::string& bytes, std::vector<FileChange>* changes, std::wstring* message) {
    changes->clear();
    std::wstring text = Decode(bytes);
    // These views point into `text`, which must stay unchanged while they are used.
    std::vector<std::wstring_view> lines;
    for (std::wstring_view rest = text; !rest.empty();) {
        size_t cut = rest.find(L'\n');
        lines.push_back(Trim(rest.substr(0, cut)));
        if (cut == std::wstring_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    size_t i = 0;
    while (i < lines.size() && lines[i].empty()) ++i;
    // Blank lines may come before the header, but nothing else may.
    if (i == lines.size() || lines[i] != kHeader) {
        *message = L"ERROR: The specified file is not a registry script.\n";
        return false;
    }
    // Clears the list so that a failed parse hands over no partial changes. `line` counts from 0,
    // the message from 1.
    auto fail = [&](size_t line) {
        *message = L"ERROR: The registry script is not valid at line " + std::to_wstring(line + 1) + L".\n";
        changes->clear();
        return false;
    };
    // The key that value lines belong to. It is empty before the first key line and after a [-key]
    // line, and a value line there is an error.
    std::optional<KeyName> current;
    for (++i; i < lines.size(); ++i) {
        std::wstring_view line = lines[i];
        if (line.empty() || line.front() == L';') continue;
        if (line.front() == L'[') {
            if (line.back() != L']') return fail(i);
            // A lone "[" has failed the test above, so the line has at least two characters here.
            std::wstring_view inner = line.substr(1, line.size() - 2);
            bool remove = !inner.empty() && inner.front() == L'-';
            if (remove) inner.remove_prefix(1);
            auto key = ParseKeyName(inner);
            // A delete must name a subkey, so a file cannot ask for a whole root to be removed.
            if (!key || (remove && key->sub.empty())) return fail(i);
            changes->push_back({remove ? FileChange::kDeleteKey : FileChange::kCreateKey, *key, {}});
            current = remove ? std::nullopt : key;
            continue;
        }
        if (!current) return fail(i);
        // Continuation lines move `i` on, so errors are reported at the line where the value
        // starts.
        size_t at = i;
        Value v;
        std::wstring_view rest = line;
        // "@" leaves the name empty, which stands for the default value.
        if (rest.front() == L'@') {
            rest.remove_prefix(1);
        } else if (!TakeQuoted(&rest, &v.name)) {
            return fail(at);
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != L'=') return fail(at);
        std::wstring data(Trim(rest.substr(1)));
        // Hex data runs on over lines that end with a backslash.
        if (data.compare(0, 3, L"hex") == 0) {
            // The joined lines are already trimmed, so "hex:01,\" and "  02" become "hex:01,02". A
            // backslash on the last line of the file is an error.
            while (!data.empty() && data.back() == L'\\') {
                data.pop_back();
                if (++i == lines.size()) return fail(at);
                data += lines[i];
            }
        }
        bool remove = false;
        if (!ParseData(data, &v, &remove)) return fail(at);
        changes->push_back({remove ? FileChange::kDeleteValue : FileChange::kSetValue, *current, std::move(v)});
    }
    return true;
}

}  // namespace regtool
