/*
 * Keeps one BSTR in a counted Data block that copies of a _bstr_t point to; the last holder to let
 * go frees both string and block. New text goes through CopyOrThrow and then Make, so running out
 * of memory surfaces as a thrown _com_error, not as a null string. Both a null data_ and a block
 * with a null bstr read as empty.
 */
#include "platform/com/bstr_t.h"

#include <cstring>
#include <new>

#include "platform/com/com_error.h"
#include "platform/core/utf16.h"

namespace {

BSTR CopyOrThrow(std::wstring_view text) {
    BSTR s = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!s) _com_issue_error(E_OUTOFMEMORY);
    return s;
}

}  // namespace

// A plain new would throw std::bad_alloc and lose `owned`; the nothrow form leaves room to free
// the string before the COM error is raised.
_bstr_t::Data* _bstr_t::Make(BSTR owned) {
    Data* d = new (std::nothrow) Data;
    if (!d) {
        SysFreeString(owned);
        _com_issue_error(E_OUTOFMEMORY);
    }
    d->bstr = owned;
    return d;
}

void _bstr_t::Release() noexcept {
    if (data_ && --data_->refs == 0) {
        SysFreeString(data_->bstr);
        delete data_;
    }
    data_ = nullptr;
}

_bstr_t::_bstr_t(const _bstr_t& other) noexcept : data_(other.data_) {
    if (data_) ++data_->refs;
}

_bstr_t::_bstr_t(const wchar_t* text) {
    if (text) data_ = Make(CopyOrThrow(text));
}

_bstr_t::_bstr_t(const char* text) {
    if (text) data_ = Make(CopyOrThrow(platform::FromUtf8(text)));
}

_bstr_t::_bstr_t(std::wstring_view text) : data_(Make(CopyOrThrow(text))) {}

_bstr_t::_bstr_t(BSTR bstr, bool copy) {
    if (copy) {
        // The stored length is passed along, so NULs inside the string are copied too; the
        // constructor from const wchar_t* stops at the first one.
        if (bstr) data_ = Make(CopyOrThrow({bstr, SysStringLen(bstr)}));
    } else {
        data_ = Make(bstr);
    }
}

_bstr_t::~_bstr_t() { Release(); }

_bstr_t& _bstr_t::operator=(const _bstr_t& other) noexcept {
    if (other.data_) ++other.data_->refs;
    Release();
    data_ = other.data_;
    return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = other.data_;
        other.data_ = nullptr;
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(const wchar_t* text) { return *this = _bstr_t(text); }

_bstr_t& _bstr_t::operator=(const char* text) { return *this = _bstr_t(text); }

// The sum is a new string, so copies that shared the old one keep their text.
_bstr_t& _bstr_t::operator+=(const _bstr_t& tail) { return *this = *this + tail; }

_bstr_t operator+(const _bstr_t& a, const _bstr_t& b) {
    std::wstring joined;
    joined.reserve(a.length() + b.length());
    joined.append(a.view()).append(b.view());
    return _bstr_t(std::wstring_view(joined));
}

_bstr_t operator+(const wchar_t* a, const _bstr_t& b) { return _bstr_t(a) + b; }

BSTR _bstr_t::copy(bool copy) const {
    BSTR held = data_ ? data_->bstr : nullptr;
    if (!copy || !held) return held;
    return CopyOrThrow({held, SysStringLen(held)});
}

void _bstr_t::Attach(BSTR bstr) {
    // Made first: if this throws, `bstr` is freed and the string held so far stays.
    Data* d = Make(bstr);
    Release();
    data_ = d;
}

BSTR _bstr_t::Detach() {
    if (!data_) return nullptr;
    BSTR out;
    if (data_->refs == 1) {
        out = data_->bstr;
        // Cleared so that Release below frees only the block, not the string the caller now owns.
        data_->bstr = nullptr;
    } else {
        out = copy(true);
    }
    Release();
    return out;
}

BSTR& _bstr_t::GetBSTR() {
    if (!data_) data_ = Make(nullptr);
    return data_->bstr;
}

BSTR* _bstr_t::GetAddress() {
    Release();
    // A fresh block, so copies of the old value do not see what the callee writes.
    data_ = Make(nullptr);
    return &data_->bstr;
}

void _bstr_t::Assign(BSTR bstr) { *this = _bstr_t(bstr, true); }
