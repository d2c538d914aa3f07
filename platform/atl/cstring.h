#pragma once
// CString: the wide string class of the system, with the operations of the Windows class
// library's string that the system uses. It is a value: copies are independent, and one
// object is used by one thread at a time. Lengths and positions count wchar_t characters;
// the text may hold NULs, though the C-string views (operator LPCWSTR, the comparisons) end at the
// first one.
//
// Positions out of range are clamped by Left/Right/Mid/Insert/Delete as the Windows class
// does; GetAt/operator[]/SetAt throw _com_error(E_INVALIDARG) for an index outside the text
// (GetAt accepts the length itself and gives the NUL). Format and AppendFormat use
// platform::WFormat, type-checked. Case mapping and the case-blind comparison use the
// Unicode simple case mapping, whatever the process locale.
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/core/wformat.h"
#include "platform/core/wintypes.h"

class CString {
public:
    CString() = default;
    CString(const wchar_t* text) : s_(text ? text : L"") {}  // null gives the empty text
    CString(const wchar_t* text, int length);
    CString(const char* utf8);
    CString(const std::wstring& text) : s_(text) {}
    CString(std::wstring_view text) : s_(text) {}
    explicit CString(wchar_t ch, int repeat = 1) : s_(repeat > 0 ? repeat : 0, ch) {}

    CString& operator=(const wchar_t* text) {
        s_ = text ? text : L"";
        return *this;
    }
    CString& operator=(wchar_t ch) {
        s_.assign(1, ch);
        return *this;
    }
    CString& operator=(const std::wstring& text) {
        s_ = text;
        return *this;
    }

    int GetLength() const noexcept { return static_cast<int>(s_.size()); }
    bool IsEmpty() const noexcept { return s_.empty(); }
    void Empty() noexcept { s_.clear(); }
    const wchar_t* GetString() const noexcept { return s_.c_str(); }
    // The whole text, NULs included.
    const std::wstring& moText() const noexcept { return s_; }
    operator const wchar_t*() const noexcept { return s_.c_str(); }

    wchar_t GetAt(int index) const;
    wchar_t operator[](int index) const { return GetAt(index); }
    void SetAt(int index, wchar_t ch);

    CString& operator+=(const CString& tail) {
        s_ += tail.s_;
        return *this;
    }
    CString& operator+=(const wchar_t* tail) {
        if (tail) s_ += tail;
        return *this;
    }
    CString& operator+=(wchar_t ch) {
        s_ += ch;
        return *this;
    }
    void Append(const wchar_t* text, int length);
    void AppendChar(wchar_t ch) { s_ += ch; }

    template <class... Args>
    void Format(const wchar_t* format, const Args&... args) {
        s_ = platform::WFormat(format ? format : L"", args...);
    }
    template <class... Args>
    void AppendFormat(const wchar_t* format, const Args&... args) {
        s_ += platform::WFormat(format ? format : L"", args...);
    }

    CString Left(int count) const;
    CString Right(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;

    // Position of the first match at or after `start`, or -1.
    int Find(wchar_t ch, int start = 0) const noexcept;
    int Find(const wchar_t* sub, int start = 0) const noexcept;
    int ReverseFind(wchar_t ch) const noexcept;
    int FindOneOf(const wchar_t* chars) const noexcept;

    // Each returns the number of replacements or removals made.
    int Replace(wchar_t oldCh, wchar_t newCh);
    int Replace(const wchar_t* oldText, const wchar_t* newText);  // empty or null old: nothing
    int Remove(wchar_t ch);
    // Each returns the new length.
    int Insert(int index, wchar_t ch);
    int Insert(int index, const wchar_t* text);
    int Delete(int index, int count = 1);

    // White space as Unicode counts it; or the given character(s).
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();
    CString& Trim(wchar_t ch);
    CString& TrimLeft(wchar_t ch);
    CString& TrimRight(wchar_t ch);
    CString& Trim(const wchar_t* chars);
    CString& TrimLeft(const wchar_t* chars);
    CString& TrimRight(const wchar_t* chars);

    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();

    // <0, 0, >0 as the C-string comparison (ordinal), or case-blind (both sides lower-cased).
    int Compare(const wchar_t* other) const noexcept;
    int CompareNoCase(const wchar_t* other) const noexcept;

    // A buffer of at least `minLength` characters and a NUL, holding the text so far. Until
    // ReleaseBuffer, no other member may be called. ReleaseBuffer(-1) sets the length to the
    // first NUL in the buffer; another value sets it (clamped to the buffer).
    wchar_t* GetBuffer(int minLength);
    wchar_t* GetBuffer() { return GetBuffer(0); }
    wchar_t* GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);
    void Preallocate(int length) { s_.reserve(length > 0 ? static_cast<size_t>(length) : 0); }
    // Overwrites the whole buffer (beyond the text too) and empties the text, for a string
    // that held a password. See WipingCString for one that does so whenever it lets go.
    void SecureWipe() noexcept;

    // A new BSTR with the whole text (NULs included), which the caller frees. Throws
    // _com_error(E_OUTOFMEMORY) when it cannot be made.
    BSTR AllocSysString() const;

    friend bool operator==(const CString& a, const CString& b) noexcept { return a.Compare(b.GetString()) == 0; }
    friend bool operator==(const CString& a, const wchar_t* b) noexcept { return a.Compare(b) == 0; }
    friend bool operator<(const CString& a, const CString& b) noexcept { return a.Compare(b.GetString()) < 0; }
    friend bool operator<(const CString& a, const wchar_t* b) noexcept { return a.Compare(b) < 0; }
    friend bool operator>(const CString& a, const CString& b) noexcept { return b < a; }

    friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
    friend CString operator+(const CString& a, const wchar_t* b) { return CString(a) += b; }
    friend CString operator+(const wchar_t* a, const CString& b) { return CString(a) += b; }
    friend CString operator+(const CString& a, wchar_t b) { return CString(a) += b; }
    friend CString operator+(wchar_t a, const CString& b) { return CString(a) += b; }

private:
    std::wstring s_;
};

template <>
struct platform::FormatArgTraits<CString> {
    static FormatArg Make(const CString& s) { return FormatArg::Wide(s.GetString(), static_cast<size_t>(s.GetLength())); }
};
