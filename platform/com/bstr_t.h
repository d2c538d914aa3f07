#pragma once
// _bstr_t: a reference-counted holder of one BSTR. Copies share the string (the count is
// atomic, so copies may live on different threads; the string itself must not be changed
// while shared). An empty _bstr_t holds a null BSTR, which reads as the empty text: length 0
// and, through operator const wchar_t*, a null pointer as on Windows.
// Allocation failures throw _com_error(E_OUTOFMEMORY) (platform/com/com_error.h).
#include <atomic>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/core/wformat.h"

class _bstr_t {
public:
    _bstr_t() noexcept = default;
    _bstr_t(const _bstr_t& other) noexcept;
    _bstr_t(_bstr_t&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
    _bstr_t(const wchar_t* text);  // copies; null gives an empty _bstr_t
    _bstr_t(const char* text);     // UTF-8; null gives an empty _bstr_t
    _bstr_t(std::wstring_view text);
    // copy = false takes ownership of `bstr`; copy = true copies it.
    _bstr_t(BSTR bstr, bool copy);
    ~_bstr_t();

    _bstr_t& operator=(const _bstr_t& other) noexcept;
    _bstr_t& operator=(_bstr_t&& other) noexcept;
    _bstr_t& operator=(const wchar_t* text);
    _bstr_t& operator=(const char* text);

    _bstr_t& operator+=(const _bstr_t& tail);
    friend _bstr_t operator+(const _bstr_t& a, const _bstr_t& b);
    friend _bstr_t operator+(const wchar_t* a, const _bstr_t& b);

    // The held string, or null. The pointer stays valid while this object (or a copy) holds it.
    operator const wchar_t*() const noexcept { return data_ ? data_->bstr : nullptr; }
    operator wchar_t*() const noexcept { return data_ ? data_->bstr : nullptr; }
    bool operator!() const noexcept { return !data_ || !data_->bstr; }
    // True when a string is held; settles `if (b)`, which the two pointer forms would make ambiguous.
    explicit operator bool() const noexcept { return data_ && data_->bstr; }

    // Characters of the string (SysStringLen).
    unsigned int length() const noexcept { return SysStringLen(data_ ? data_->bstr : nullptr); }
    std::wstring_view view() const noexcept { return {data_ && data_->bstr ? data_->bstr : L"", length()}; }

    // copy = true: a new BSTR the caller frees; copy = false: the held BSTR itself.
    BSTR copy(bool copy = true) const;
    // Takes ownership of `bstr`, releasing what was held.
    void Attach(BSTR bstr);
    // Hands the held BSTR to the caller and leaves this object empty. When copies still share
    // it, the caller gets a copy of its own so that the others keep theirs.
    BSTR Detach();
    // The held BSTR, for reading or replacing in place (shared copies see the change).
    BSTR& GetBSTR();
    // Releases the held string and returns the address of an empty BSTR for an out parameter.
    BSTR* GetAddress();
    void Assign(BSTR bstr);  // copies

    // Compare the texts (an empty _bstr_t equals an empty string).
    friend bool operator==(const _bstr_t& a, const _bstr_t& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const _bstr_t& a, const wchar_t* b) noexcept {
        return a.view() == std::wstring_view(b ? b : L"");
    }
    friend bool operator<(const _bstr_t& a, const _bstr_t& b) noexcept { return a.view() < b.view(); }

private:
    struct Data {
        std::atomic<unsigned> refs{1};
        BSTR bstr = nullptr;
    };
    static Data* Make(BSTR owned);  // takes ownership of `owned`, even when it throws
    void Release() noexcept;

    Data* data_ = nullptr;
};

template <>
struct platform::FormatArgTraits<_bstr_t> {
    static FormatArg Make(const _bstr_t& s) {
        const wchar_t* p = s;
        return FormatArg::Wide(p, s.length());
    }
};
