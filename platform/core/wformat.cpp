/*
 * Renders printf-style wide formats against an array of typed arguments. Conversions uses Parse to
 * split the format into records; WFormatArgs walks them in order, copies the literal text between
 * them, takes any '*' values and then the argument, and hands both to the formatter for that kind.
 * Integers, pointers, text and characters are padded by Pad, floating values by snprintf. A
 * conversion that is malformed, or whose argument is missing or of the wrong kind, appears in the
 * output as its own text. FormatConversionsMatch runs the same parser over two formats and
 * compares the arguments they need.
 */
#include "platform/core/wformat.h"

#include <climits>
#include <cstdio>
#include <vector>

#include "platform/core/utf16.h"

namespace platform {

namespace {

// What a conversion reads from its argument.
enum class Takes : uint8_t {
    Nothing,     // %% or a conversion without meaning
    Integer,     // d i u x X o, and the characters c C (an int-sized argument)
    Floating,    // e E f F g G
    WideText,    // s with no size or l/w, S with l/w
    NarrowText,  // S with no size or h, s with h
    Pointer,     // p
};

// The kinds FormatConversionsMatch compares: what the caller must pass.
enum class ArgClass : uint8_t { Int32, Int64, Floating, WideText, NarrowText, Pointer };

// One parsed conversion. The offsets are valid only for the format it was parsed from. A width or
// precision given as '*' stays -1 here; WFormatArgs fills it in on its own copy.
struct Conversion {
    size_t begin = 0;  // at the '%'
    size_t end = 0;    // one past the conversion character
    bool valid = false;
    bool left = false, plus = false, blank = false, alt = false, zero = false;
    bool widthStar = false, precisionStar = false;
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    unsigned bits = 32;  // integer width the conversion reads
    wchar_t conversion = 0;
    Takes takes = Takes::Nothing;
    bool wideChar = true;  // for c/C: wide or narrow character
};

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads decimal digits; false when the number does not fit an int.
bool ReadNumber(std::wstring_view f, size_t& i, int& out) {
    long long v = 0;
    while (i < f.size() && IsDigit(f[i])) {
        v = v * 10 + (f[i] - L'0');
        // Checked after each digit, so v cannot overflow. On failure i stays at the digit that
        // broke the limit, and the remaining digits become literal text after the invalid
        // conversion.
        if (v > INT_MAX) return false;
        ++i;
    }
    out = static_cast<int>(v);
    return true;
}

// Parses the conversion that starts at f[start] == '%'. Always advances past at least the '%'.
Conversion Parse(std::wstring_view f, size_t start) {
    Conversion c;
    c.begin = start;
    size_t i = start + 1;
    // Ends the conversion at endAt with no argument to take; the caller then copies that stretch
    // of the format unchanged.
    auto invalid = [&](size_t endAt) {
        c.valid = false;
        c.takes = Takes::Nothing;
        c.end = endAt;
        return c;
    };
    // Only a '%' directly after the first one is an escape; "%5%" ends in the default case below
    // and is invalid.
    if (i < f.size() && f[i] == L'%') {
        c.valid = true;
        c.conversion = L'%';
        c.end = i + 1;
        return c;
    }
    // Flags may come in any order and repeat. A leading 0 is always taken as a flag, so "%08d"
    // yields zero padding and width 8.
    for (; i < f.size(); ++i) {
        wchar_t ch = f[i];
        if (ch == L'-') c.left = true;
        else if (ch == L'+') c.plus = true;
        else if (ch == L' ') c.blank = true;
        else if (ch == L'#') c.alt = true;
        else if (ch == L'0') c.zero = true;
        else break;
    }
    if (i < f.size() && f[i] == L'*') {
        c.widthStar = true;
        ++i;
    } else if (i < f.size() && IsDigit(f[i])) {
        if (!ReadNumber(f, i, c.width)) return invalid(i);
    }
    if (i < f.size() && f[i] == L'.') {
        ++i;
        if (i < f.size() && f[i] == L'*') {
            c.precisionStar = true;
            ++i;
        } else {
            // A '.' with no digits after it means precision 0, as in "%.f".
            c.precision = 0;
            if (!ReadNumber(f, i, c.precision)) return invalid(i);
        }
    }
    enum class Size { None, hh, h, l, ll, I32, I64, I, w, z, L } size = Size::None;
    // Yields NUL past the end, so the prefix tests below need no bounds checks of their own.
    auto at = [&](size_t k) { return i + k < f.size() ? f[i + k] : L'\0'; };
    // Longer prefixes are tested before the shorter ones they begin with: hh before h, ll before
    // l, I64 and I32 before I. Otherwise the second letter would be taken for the conversion
    // character.
    if (at(0) == L'h' && at(1) == L'h') { size = Size::hh; i += 2; }
    else if (at(0) == L'h') { size = Size::h; i += 1; }
    else if (at(0) == L'l' && at(1) == L'l') { size = Size::ll; i += 2; }
    else if (at(0) == L'l') { size = Size::l; i += 1; }
    else if (at(0) == L'I' && at(1) == L'6' && at(2) == L'4') { size = Size::I64; i += 3; }
    else if (at(0) == L'I' && at(1) == L'3' && at(2) == L'2') { size = Size::I32; i += 3; }
    else if (at(0) == L'I') { size = Size::I; i += 1; }
    else if (at(0) == L'w') { size = Size::w; i += 1; }
    else if (at(0) == L'z') { size = Size::z; i += 1; }
    else if (at(0) == L'L') { size = Size::L; i += 1; }
    // The format ended before a conversion character, as in "abc%-5"; the tail is kept as text.
    if (i >= f.size()) return invalid(f.size());
    c.conversion = f[i];
    c.end = i + 1;
    c.valid = true;
    switch (c.conversion) {
        case L'd': case L'i': case L'u': case L'x': case L'X': case L'o':
            c.takes = Takes::Integer;
            // The widths follow 64-bit Windows, where long has 32 bits and pointer-sized integers
            // have 64; l therefore reads 32 bits here, unlike on Linux.
            switch (size) {
                case Size::None: case Size::l: case Size::I32: c.bits = 32; break;
                case Size::h: c.bits = 16; break;
                case Size::hh: c.bits = 8; break;
                case Size::ll: case Size::I64: case Size::I: case Size::z: c.bits = 64; break;
                default: return invalid(c.end);
            }
            break;
        case L'c': case L'C':
            c.takes = Takes::Integer;
            // Without a size, lower-case c is wide and upper-case C is narrow; an explicit size
            // overrides the letter. The s and S case below works the same way.
            if (size == Size::None) c.wideChar = c.conversion == L'c';
            else if (size == Size::l || size == Size::w) c.wideChar = true;
            else if (size == Size::h) c.wideChar = false;
            else return invalid(c.end);
            break;
        case L's': case L'S':
            if (size == Size::None) c.takes = c.conversion == L's' ? Takes::WideText : Takes::NarrowText;
            else if (size == Size::l || size == Size::w) c.takes = Takes::WideText;
            else if (size == Size::h) c.takes = Takes::NarrowText;
            else return invalid(c.end);
            break;
        case L'e': case L'E': case L'f': case L'F': case L'g': case L'G':
            // A long double is a double on Windows, so L reads the same argument.
            if (size != Size::None && size != Size::l && size != Size::L) return invalid(c.end);
            c.takes = Takes::Floating;
            break;
        case L'p':
            if (size != Size::None) return invalid(c.end);
            c.takes = Takes::Pointer;
            break;
        default:
            // Includes %n: nothing here ever writes through an argument.
            return invalid(c.end);
    }
    return c;
}

// Splits a format into conversions; literal text lies between them.
std::vector<Conversion> Conversions(std::wstring_view f) {
    std::vector<Conversion> out;
    for (size_t i = 0; i < f.size();) {
        if (f[i] != L'%') {
            ++i;
            continue;
        }
        // The end of a parsed conversion lies beyond its '%', so this loop moves forward on
        // malformed input too.
        Conversion c = Parse(f, i);
        out.push_back(c);
        i = c.end;
    }
    return out;
}

bool IsInteger(const FormatArg& a) {
    return a.kind == FormatArg::Kind::Signed || a.kind == FormatArg::Kind::Unsigned;
}

// Guards the formatters, which read the argument's value according to its kind without a further
// check. Null passes as text and prints as "(null)"; a pointer conversion takes anything except a
// floating value.
bool Accepts(Takes takes, const FormatArg& a) {
    using K = FormatArg::Kind;
    switch (takes) {
        case Takes::Integer: return IsInteger(a);
        case Takes::Floating: return a.kind == K::Floating;
        case Takes::WideText: return a.kind == K::Wide || a.kind == K::Null;
        case Takes::NarrowText: return a.kind == K::Narrow || a.kind == K::Null;
        case Takes::Pointer: return a.kind != K::Floating;
        case Takes::Nothing: return false;
    }
    return false;
}

// A signed value is widened to 64 bits with its sign, so the low bits are right for whatever width
// Truncated then cuts out.
uint64_t RawBits(const FormatArg& a) {
    return a.kind == FormatArg::Kind::Signed ? static_cast<uint64_t>(a.value.i) : a.value.u;
}

// The argument as the conversion's integer width reads it.
uint64_t Truncated(const FormatArg& a, unsigned bits) {
    uint64_t raw = RawBits(a);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 16 bits, 70000 is
    // read as 4464.
    return bits >= 64 ? raw : raw & ((uint64_t{1} << bits) - 1);
}

int64_t AsSigned(uint64_t raw, unsigned bits) {
    // Copies the sign bit into all higher bits: 200 read with 8 bits has its top bit set and
    // becomes -56.
    if (bits < 64 && ((raw >> (bits - 1)) & 1)) raw |= ~((uint64_t{1} << bits) - 1);
    return static_cast<int64_t>(raw);
}

int StarValue(const FormatArg& a) { return static_cast<int>(static_cast<int32_t>(Truncated(a, 32))); }

// Writes prefix and body into `out`, padded to the width. Zero padding goes between the prefix
// (sign, 0x) and the body, as the Windows runtime does for every conversion.
void Pad(std::wstring& out, const Conversion& c, std::wstring_view prefix, std::wstring_view body, bool zeroAllowed) {
    size_t len = prefix.size() + body.size();
    // A field longer than the width gets no fill and is not cut.
    size_t fill = c.width > 0 && static_cast<size_t>(c.width) > len ? c.width - len : 0;
    // Left alignment wins over the zero flag, because zeros on the right would change the number.
    if (c.left) {
        out.append(prefix).append(body).append(fill, L' ');
    } else if (c.zero && zeroAllowed) {
        // With width 8, prefix "-" and body "42" the fill is 5, which gives "-0000042".
        out.append(prefix).append(fill, L'0').append(body);
    } else {
        out.append(fill, L' ').append(prefix).append(body);
    }
}

void FormatInteger(std::wstring& out, const Conversion& c, const FormatArg& a) {
    // Works on the magnitude alone and keeps the sign as a prefix, so that precision and zero
    // padding add their zeros between the two.
    uint64_t raw = Truncated(a, c.bits);
    bool isSigned = c.conversion == L'd' || c.conversion == L'i';
    bool negative = false;
    uint64_t magnitude = raw;
    if (isSigned) {
        int64_t v = AsSigned(raw, c.bits);
        negative = v < 0;
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
        // counterpart does not fit the signed type.
        magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    }
    unsigned base = (c.conversion == L'x' || c.conversion == L'X') ? 16 : c.conversion == L'o' ? 8 : 10;
    const wchar_t* digitsOf = c.conversion == L'X' ? L"0123456789ABCDEF" : L"0123456789abcdef";
    std::wstring digits;
    for (uint64_t m = magnitude; m != 0; m /= base) digits.insert(digits.begin(), digitsOf[m % base]);
    // Zero produces no digits in the loop above. The default precision of 1 then supplies the
    // single "0", whereas an explicit precision of 0 prints zero as an empty field.
    int precision = c.precision < 0 ? 1 : c.precision;
    if (digits.size() < static_cast<size_t>(precision)) digits.insert(0, precision - digits.size(), L'0');
    // The alternate octal form needs a leading 0 but adds none if precision already put one there.
    // It also turns the empty digits of "%#.0o" with zero into "0".
    if (base == 8 && c.alt && (digits.empty() || digits[0] != L'0')) digits.insert(digits.begin(), L'0');
    std::wstring prefix;
    if (isSigned) {
        if (negative) prefix = L"-";
        else if (c.plus) prefix = L"+";
        else if (c.blank) prefix = L" ";
    } else if (base == 16 && c.alt && magnitude != 0) {
        prefix = c.conversion == L'X' ? L"0X" : L"0x";
    }
    // An explicit precision switches the zero flag off: "%08.3d" with 5 gives five blanks and
    // "005".
    Pad(out, c, prefix, digits, c.precision < 0);
}

// Prints the address as sixteen upper-case hexadecimal digits without 0x, whatever the precision.
// Text arguments show the address of their characters, not the characters themselves.
void FormatPointer(std::wstring& out, const Conversion& c, const FormatArg& a) {
    uint64_t v = 0;
    switch (a.kind) {
        case FormatArg::Kind::Wide: v = reinterpret_cast<uintptr_t>(a.value.wide); break;
        case FormatArg::Kind::Narrow: v = reinterpret_cast<uintptr_t>(a.value.narrow); break;
        case FormatArg::Kind::Pointer: v = reinterpret_cast<uintptr_t>(a.value.pointer); break;
        case FormatArg::Kind::Null: v = 0; break;
        // Integers are printed with all 64 bits, since no size prefix is allowed on p.
        default: v = RawBits(a); break;
    }
    std::wstring digits(16, L'0');
    for (int k = 15; k >= 0; --k, v >>= 4) digits[k] = L"0123456789ABCDEF"[v & 0xF];
    Pad(out, c, L"", digits, true);
}

// Rebuilds the conversion as a narrow pattern and leaves digits, sign and padding to snprintf. The
// caller has already resolved '*' and limited width and precision, which also limits the size of
// the result.
void FormatFloating(std::wstring& out, const Conversion& c, double value) {
    std::string pattern = "%";
    if (c.left) pattern += '-';
    if (c.plus) pattern += '+';
    if (c.blank) pattern += ' ';
    if (c.alt) pattern += '#';
    if (c.zero) pattern += '0';
    if (c.width > 0) pattern += std::to_string(c.width);
    if (c.precision >= 0) pattern += "." + std::to_string(c.precision);
    // The size prefix is dropped on purpose: the value passed is a double, and an L here would
    // make snprintf read a long double.
    pattern += static_cast<char>(c.conversion);
    // The first call only measures. The second needs one byte more for the NUL, which the resize
    // then removes.
    int n = std::snprintf(nullptr, 0, pattern.c_str(), value);
    if (n <= 0) return;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern.c_str(), value);
    text.resize(static_cast<size_t>(n));
    out.append(text.begin(), text.end());
}

// Bytes that hold the first `maxChars` characters of UTF-8 text, stopping at a NUL or at
// `limit` bytes; never reads a byte past the last character it counts.
size_t NarrowExtent(const char* s, size_t limit, size_t maxChars) {
    // Counts characters as FromUtf8 produces them: a broken sequence, or a byte that cannot start
    // one, counts as one character because it decodes to one U+FFFD. Precision therefore applies
    // to characters, not bytes.
    size_t i = 0;
    for (size_t chars = 0; chars < maxChars && i < limit && s[i] != '\0'; ++chars) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        size_t j = 1;
        // Stops at the first byte that is not a continuation byte, so a broken sequence does not
        // swallow the character after it.
        while (j < n && i + j < limit && s[i + j] != '\0' &&
               (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80)
            ++j;
        i += j;
    }
    return i;
}

void FormatText(std::wstring& out, const Conversion& c, const FormatArg& a) {
    size_t maxChars = c.precision < 0 ? FormatArg::kTerminated : static_cast<size_t>(c.precision);
    // Owns the characters that body refers to for narrow text, so it has to live until Pad has
    // copied them.
    std::wstring decoded;
    std::wstring_view body;
    if (a.kind == FormatArg::Kind::Null || (a.kind == FormatArg::Kind::Wide && !a.value.wide) ||
        (a.kind == FormatArg::Kind::Narrow && !a.value.narrow)) {
        body = L"(null)";
        // Precision cuts the placeholder too: "%.2s" with a null text prints "(n".
        if (body.size() > maxChars) body = body.substr(0, maxChars);
    } else if (a.kind == FormatArg::Kind::Wide) {
        size_t limit = a.length < maxChars ? a.length : maxChars;
        // The length is bounded before any character is read, so text without a NUL is not read
        // beyond its given length or the precision.
        body = std::wstring_view(a.value.wide, ::wcsnlen(a.value.wide, limit));
    } else {
        size_t bytes = NarrowExtent(a.value.narrow, a.length, maxChars);
        decoded = FromUtf8(std::string_view(a.value.narrow, bytes));
        if (decoded.size() > maxChars) decoded.resize(maxChars);
        body = decoded;
    }
    Pad(out, c, L"", body, true);
}

void FormatCharacter(std::wstring& out, const Conversion& c, const FormatArg& a) {
    wchar_t ch;
    if (c.wideChar) {
        // A zero value is written as a real NUL character, because the view passed to Pad has a
        // fixed length of 1.
        ch = static_cast<wchar_t>(static_cast<uint32_t>(Truncated(a, 32)));
    } else {
        char byte = static_cast<char>(Truncated(a, 8));
        // A single byte from 0x80 up is not complete UTF-8, so it comes out as U+FFFD.
        std::wstring w = FromUtf8(std::string_view(&byte, 1));
        ch = w.empty() ? L'\0' : w[0];
    }
    Pad(out, c, L"", std::wstring_view(&ch, 1), true);
}

}  // namespace

std::wstring WFormatArgs(std::wstring_view format, const FormatArg* args, size_t count) {
    std::wstring out;
    out.reserve(format.size());
    size_t next = 0;  // next argument
    // Where the literal text after the last handled conversion begins.
    size_t literal = 0;
    for (const Conversion& parsed : Conversions(format)) {
        out.append(format.substr(literal, parsed.begin - literal));
        literal = parsed.end;
        std::wstring_view ownText = format.substr(parsed.begin, parsed.end - parsed.begin);
        if (!parsed.valid) {
            out.append(ownText);
            continue;
        }
        if (parsed.conversion == L'%') {
            out.push_back(L'%');
            continue;
        }
        Conversion c = parsed;
        bool ok = true;
        // Gives null once the arguments run out. Arguments are consumed in C order: width,
        // precision, then the value.
        auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
        if (c.widthStar) {
            const FormatArg* a = take();
            if (a && IsInteger(*a)) {
                int w = StarValue(*a);
                // As in C, a negative '*' width means left alignment with the positive width.
                // INT_MIN has no positive int counterpart, so INT_MAX replaces it before the limit
                // below applies.
                if (w < 0) {
                    c.left = true;
                    w = w == INT_MIN ? INT_MAX : -w;
                }
                c.width = w;
            } else {
                ok = false;
            }
        }
        if (c.precisionStar) {
            const FormatArg* a = take();
            if (a && IsInteger(*a)) {
                int p = StarValue(*a);
                // A negative '*' precision counts as none given, so the defaults of the conversion
                // apply.
                c.precision = p < 0 ? -1 : p;
            } else {
                ok = false;
            }
        }
        // Whatever the format or a '*' argument asks, one field stays within a bound.
        if (c.width > kMaxFieldWidth) c.width = kMaxFieldWidth;
        if (c.precision > kMaxFieldWidth) c.precision = kMaxFieldWidth;
        // Taken even if a '*' value did not fit, so later conversions keep their own arguments.
        // "%s %d" with 5 and 7 prints "%s 7": the 5 is used up by the rejected %s.
        const FormatArg* a = take();
        if (!ok || !a || !Accepts(c.takes, *a)) {
            out.append(ownText);
            continue;
        }
        switch (c.takes) {
            case Takes::Integer:
                if (c.conversion == L'c' || c.conversion == L'C') FormatCharacter(out, c, *a);
                else FormatInteger(out, c, *a);
                break;
            case Takes::Floating: FormatFloating(out, c, a->value.d); break;
            case Takes::WideText: case Takes::NarrowText: FormatText(out, c, *a); break;
            case Takes::Pointer: FormatPointer(out, c, *a); break;
            case Takes::Nothing: break;
        }
    }
    // The text after the last conversion, or the whole format when it has none.
    out.append(format.substr(literal));
    return out;
}

namespace {

// The arguments a format takes, in order; false when it holds a conversion without meaning.
bool ArgumentClasses(std::wstring_view format, std::vector<ArgClass>& out) {
    // A bad conversion only clears this flag; the scan goes on, so the classes of the remaining
    // conversions are still collected.
    bool clean = true;
    for (const Conversion& c : Conversions(format)) {
        if (!c.valid) {
            clean = false;
            continue;
        }
        if (c.conversion == L'%') continue;
        // A field this wide or precise is no text a user reads, only a way to make the
        // output huge.
        if (c.width > kMaxFieldWidth || c.precision > kMaxFieldWidth) clean = false;
        // The order must mirror how WFormatArgs takes arguments. A '*' is Int32 because StarValue
        // reads 32 bits.
        if (c.widthStar) out.push_back(ArgClass::Int32);
        if (c.precisionStar) out.push_back(ArgClass::Int32);
        switch (c.takes) {
            // Integers below 64 bits and characters share one class, so %hd, %x and %c all match
            // %d, while %lld does not.
            case Takes::Integer: out.push_back(c.bits == 64 ? ArgClass::Int64 : ArgClass::Int32); break;
            case Takes::Floating: out.push_back(ArgClass::Floating); break;
            case Takes::WideText: out.push_back(ArgClass::WideText); break;
            case Takes::NarrowText: out.push_back(ArgClass::NarrowText); break;
            case Takes::Pointer: out.push_back(ArgClass::Pointer); break;
            case Takes::Nothing: break;
        }
    }
    return clean;
}

}  // namespace

// Tells whether candidate can replace builtin with the same argument list. Wording, flags, fixed
// widths within the limit and %% may differ, but the classes must agree in number and order: "%5d:
// %ls" matches "%d %s", and "%s %d" does not.
bool FormatConversionsMatch(std::wstring_view candidate, std::wstring_view builtin) {
    std::vector<ArgClass> wanted, offered;
    ArgumentClasses(builtin, wanted);
    if (!ArgumentClasses(candidate, offered)) return false;
    return offered == wanted;
}

}  // namespace platform
