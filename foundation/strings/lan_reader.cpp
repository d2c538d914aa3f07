/*
 * Decodes bytes into wide text and splits such text into tokens. Each call to LanTokenizer::Next
 * skips blanks and braced stretches, then reads one token and moves pos_ past it. Bracketed and
 * parenthesized tokens go through ReadDelimited, which hands back a view and not a copy, so the
 * characters must outlive the token.
 */
#include "foundation/strings/lan_reader.h"

#include <climits>

#include "platform/core/utf16.h"

namespace lan {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A character above 0xFFFF counts as the two units it takes in UTF-16, so the length limit is the
// same for 16-bit and 32-bit wchar_t.
size_t UnitsOf(wchar_t c) { return static_cast<char32_t>(c) >= 0x10000 ? 2 : 1; }

// The alias id reads like _wtoi: leading blanks, an optional sign, then digits; no digits
// gives 0. Values beyond the int range stop at its ends instead of wrapping.
int ReadAliasNumber(std::wstring_view s) {
    size_t i = 0;
    while (i < s.size() && (IsBlank(s[i]) || s[i] == L'\v' || s[i] == L'\f')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) negative = s[i++] == L'-';
    long long value = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        value = value * 10 + (s[i] - L'0');
        // Stopping at 2147483648 after each digit keeps a long run from overflowing, yet still
        // allows -2147483648. The positive case is cut to 2147483647 below.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

}  // namespace

std::wstring DecodeLanText(std::string_view bytes) {
    std::wstring text;
    // FF FE is the UTF-16 little-endian byte order mark and is dropped. Other input is read as
    // Windows-1252 up to its first zero byte.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        text = platform::FromUtf16LE(bytes.substr(2));
    } else {
        text = platform::FromWindows1252(bytes.substr(0, bytes.find('\0')));
    }
    if (size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    return text;
}

// Enters with pos_ on the opening character and, on success, leaves it after the closing one. The
// first `close` ends the token, so pairs do not nest; an empty pair gives an empty view.
int LanTokenizer::ReadDelimited(wchar_t close, std::wstring_view& inside) {
    size_t start = ++pos_;
    size_t units = 0;
    while (pos_ < text_.size() && text_[pos_] != close) {
        units += UnitsOf(text_[pos_]);
        // An over-long token is damage, not a text to cut: the rest of the file is not trusted.
        if (units > kMaxTokenUnits) return kSyntaxError;
        ++pos_;
    }
    if (pos_ >= text_.size()) return kEndInsideToken;
    inside = text_.substr(start, pos_ - start);
    ++pos_;
    return kLoaded;
}

int LanTokenizer::Next(Token& token) {
    token = Token{};
    for (;;) {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
        if (pos_ >= text_.size()) {
            token.kind = TokenKind::End;
            return kLoaded;
        }
        if (text_[pos_] != L'{') break;
        // Braces do not nest either: "{a{b}c}" is skipped up to the first closing brace, and the
        // "c" then gives a syntax error.
        size_t close = text_.find(L'}', pos_ + 1);
        if (close == std::wstring_view::npos) return kEndInsideToken;
        pos_ = close + 1;
    }

    wchar_t c = text_[pos_];
    if (c == kSectionSign) {
        ++pos_;
        token.kind = TokenKind::SectionMark;
        return kLoaded;
    }
    if (c == L'[') {
        token.kind = TokenKind::Text;
        return ReadDelimited(L']', token.text);
    }
    if (c == L'(') {
        token.kind = TokenKind::AliasId;
        std::wstring_view inside;
        int rc = ReadDelimited(L')', inside);
        if (rc != kLoaded) return rc;
        token.value = ReadAliasNumber(inside);
        return kLoaded;
    }
    if (IsDigit(c)) {
        long long value = 0;
        size_t start = pos_;
        while (pos_ < text_.size() && IsDigit(text_[pos_])) {
            value = value * 10 + (text_[pos_] - L'0');
            // An id that does not fit an int is no id at all.
            if (value > INT_MAX || pos_ - start >= kMaxTokenUnits) return kSyntaxError;
            ++pos_;
        }
        // A number needs a blank after it, which is consumed too: "12[" and a "12" that ends the
        // text are both syntax errors.
        if (pos_ >= text_.size() || !IsBlank(text_[pos_])) return kSyntaxError;
        ++pos_;
        token.kind = TokenKind::Number;
        token.value = static_cast<int>(value);
        return kLoaded;
    }
    return kSyntaxError;
}

}  // namespace lan
