/*
 * Implements the string's searching, editing, trimming, case mapping and buffer access on top of
 * one std::wstring. Most editing methods first clamp int positions to the text and then cast them
 * to size_t, since a negative value cast directly would become a huge position. Trimming shares
 * two templates that take a test for the characters to drop. Direct buffer access is a pair of
 * calls: GetBuffer may lengthen the text, and ReleaseBuffer sets its real length again.
 */
#include "platform/atl/cstring.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include "platform/com/com_error.h"
#include "platform/core/casefold.h"
#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"

namespace {

// The process may run in the "C" locale, whose wide tables know only ASCII; C.UTF-8 is built
// into the C library and has the Unicode ones.
locale_t UnicodeLocale() {
    // Made once, on first use, and kept for the life of the process. It can be null if the locale
    // cannot be made, so both callers test it and then treat only ASCII specially.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

wchar_t LowerCaseOf(wchar_t c) {
    if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
    // A surrogate value is not a character by itself and has no case, so it passes unchanged.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    if (locale_t loc = UnicodeLocale()) return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc));
    return c;
}

bool IsSpace(wchar_t c) {
    if (c < 0x80) return c == L' ' || (c >= L'\t' && c <= L'\r');
    if (locale_t loc = UnicodeLocale()) return iswspace_l(static_cast<wint_t>(c), loc) != 0;
    return false;
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

template <class Pred>
void TrimLeftIf(std::wstring& s, Pred drop) {
    size_t i = 0;
    while (i < s.size() && drop(s[i])) ++i;
    s.erase(0, i);
}

template <class Pred>
void TrimRightIf(std::wstring& s, Pred drop) {
    size_t n = s.size();
    while (n > 0 && drop(s[n - 1])) --n;
    s.resize(n);
}

auto InSet(const wchar_t* chars) {
    // wcschr also finds the terminating NUL of the set, so without the NUL test a NUL at the end
    // of the text would be trimmed.
    return [chars](wchar_t c) { return chars && c != L'\0' && std::wcschr(chars, c) != nullptr; };
}

}  // namespace

CString::CString(const wchar_t* text, int length) {
    if (text && length > 0) s_.assign(text, static_cast<size_t>(length));
}

CString::CString(const char* utf8) {
    if (utf8) s_ = platform::FromUtf8(utf8);
}

wchar_t CString::GetAt(int index) const {
    if (index < 0 || index > GetLength()) _com_issue_error(E_INVALIDARG);
    return s_.c_str()[index];
}

void CString::SetAt(int index, wchar_t ch) {
    // Stricter than GetAt: the position at the length holds the terminator, which may be read but
    // not overwritten.
    if (index < 0 || index >= GetLength()) _com_issue_error(E_INVALIDARG);
    s_[static_cast<size_t>(index)] = ch;
}

void CString::Append(const wchar_t* text, int length) {
    if (text && length > 0) s_.append(text, static_cast<size_t>(length));
}

CString CString::Left(int count) const { return CString(s_.substr(0, static_cast<size_t>(Clamp(count, 0, GetLength())))); }

CString CString::Right(int count) const {
    int n = Clamp(count, 0, GetLength());
    return CString(s_.substr(s_.size() - static_cast<size_t>(n)));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
    int start = Clamp(first, 0, GetLength());
    // The count is limited to what remains after the start: Mid(4, 10) of "abcdef" gives "ef". A
    // negative start becomes 0 without shortening the count, so Mid(-2, 3) gives "abc".
    int n = Clamp(count, 0, GetLength() - start);
    return CString(s_.substr(static_cast<size_t>(start), static_cast<size_t>(n)));
}

int CString::Find(wchar_t ch, int start) const noexcept {
    if (start < 0 || start >= GetLength()) return -1;
    size_t at = s_.find(ch, static_cast<size_t>(start));
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const wchar_t* sub, int start) const noexcept {
    // Unlike the character search, a start equal to the length is allowed, and an empty text is
    // found there.
    if (!sub || start < 0 || start > GetLength()) return -1;
    size_t at = s_.find(sub, static_cast<size_t>(start));
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(wchar_t ch) const noexcept {
    size_t at = s_.rfind(ch);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int CString::FindOneOf(const wchar_t* chars) const noexcept {
    if (!chars || !*chars) return -1;
    size_t at = s_.find_first_of(chars);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int CString::Replace(wchar_t oldCh, wchar_t newCh) {
    int count = 0;
    for (auto& c : s_)
        if (c == oldCh) {
            c = newCh;
            ++count;
        }
    return count;
}

int CString::Replace(const wchar_t* oldText, const wchar_t* newText) {
    if (!oldText || !*oldText) return 0;
    std::wstring_view from(oldText);
    std::wstring_view to(newText ? newText : L"");
    std::wstring out;
    int count = 0;
    size_t pos = 0;
    // The search goes on behind each match in the old text, so inserted text is not searched
    // again: replacing "aa" by "a" in "aaa" gives "aa" and a count of 1.
    for (size_t at; (at = s_.find(from, pos)) != std::wstring::npos; pos = at + from.size()) {
        out.append(s_, pos, at - pos).append(to);
        ++count;
    }
    if (count == 0) return 0;
    out.append(s_, pos);
    // The text stays untouched until this swap, so both arguments may point into this string's own
    // buffer.
    s_.swap(out);
    return count;
}

int CString::Remove(wchar_t ch) {
    size_t before = s_.size();
    s_.erase(std::remove(s_.begin(), s_.end(), ch), s_.end());
    return static_cast<int>(before - s_.size());
}

int CString::Insert(int index, wchar_t ch) {
    s_.insert(static_cast<size_t>(Clamp(index, 0, GetLength())), 1, ch);
    return GetLength();
}

int CString::Insert(int index, const wchar_t* text) {
    if (text) s_.insert(static_cast<size_t>(Clamp(index, 0, GetLength())), text);
    return GetLength();
}

int CString::Delete(int index, int count) {
    int start = Clamp(index, 0, GetLength());
    int n = Clamp(count, 0, GetLength() - start);
    s_.erase(static_cast<size_t>(start), static_cast<size_t>(n));
    return GetLength();
}

// Trimming the right end first leaves fewer characters for the left trim to move.
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::TrimLeft() {
    TrimLeftIf(s_, IsSpace);
    return *this;
}
CString& CString::TrimRight() {
    TrimRightIf(s_, IsSpace);
    return *this;
}
CString& CString::Trim(wchar_t ch) { return TrimRight(ch).TrimLeft(ch); }
CString& CString::TrimLeft(wchar_t ch) {
    TrimLeftIf(s_, [ch](wchar_t c) { return c == ch; });
    return *this;
}
CString& CString::TrimRight(wchar_t ch) {
    TrimRightIf(s_, [ch](wchar_t c) { return c == ch; });
    return *this;
}
CString& CString::Trim(const wchar_t* chars) { return TrimRight(chars).TrimLeft(chars); }
CString& CString::TrimLeft(const wchar_t* chars) {
    TrimLeftIf(s_, InSet(chars));
    return *this;
}
CString& CString::TrimRight(const wchar_t* chars) {
    TrimRightIf(s_, InSet(chars));
    return *this;
}

CString& CString::MakeUpper() {
    // Maps one character to one character, so the length does not change.
    for (auto& c : s_) c = platform::UpperCaseOf(c);
    return *this;
}

CString& CString::MakeLower() {
    for (auto& c : s_) c = LowerCaseOf(c);
    return *this;
}

CString& CString::MakeReverse() {
    std::reverse(s_.begin(), s_.end());
    return *this;
}

int CString::Compare(const wchar_t* other) const noexcept { return std::wcscmp(s_.c_str(), other ? other : L""); }

int CString::CompareNoCase(const wchar_t* other) const noexcept {
    const wchar_t* a = s_.c_str();
    const wchar_t* b = other ? other : L"";
    for (;; ++a, ++b) {
        // Lower-casing decides where the signs between Z and a sort: "_" (95) comes before "A"
        // (taken as 97) here, but after it (65) in Compare.
        wchar_t la = LowerCaseOf(*a), lb = LowerCaseOf(*b);
        if (la != lb) return la < lb ? -1 : 1;
        if (la == L'\0') return 0;
    }
}

wchar_t* CString::GetBuffer(int minLength) {
    // Grows but does not shrink the text, and fills the new part with NULs. After GetBuffer(10) on
    // "abc" the length is 10; once the caller writes "hello" and a NUL, ReleaseBuffer() sets it to
    // 5.
    if (minLength > GetLength()) s_.resize(static_cast<size_t>(minLength));
    return s_.data();
}

wchar_t* CString::GetBufferSetLength(int length) {
    s_.resize(static_cast<size_t>(length > 0 ? length : 0));
    return s_.data();
}

void CString::SecureWipe() noexcept { platform::SecureWipe(s_); }

void CString::ReleaseBuffer(int newLength) {
    // The search for the NUL is bounded by the size, so a buffer filled to the end keeps its full
    // length.
    if (newLength < 0) s_.resize(::wcsnlen(s_.data(), s_.size()));
    else s_.resize(static_cast<size_t>(Clamp(newLength, 0, GetLength())));
}

BSTR CString::AllocSysString() const {
    BSTR s = SysAllocStringLen(s_.data(), static_cast<UINT>(s_.size()));
    if (!s) _com_issue_error(E_OUTOFMEMORY);
    return s;
}
