#pragma once
// WipingCString: a CString for a password. Its buffer is wiped before it is freed or reused:
// when the string goes, before an assignment puts another text in it, and when a move hands
// its old buffer to the other side. It is a CString everywhere one is expected; a plain
// CString copied from it is an ordinary string again, which its owner must wipe.
#include <utility>

#include "platform/atl/cstring.h"

class WipingCString : public CString {
public:
    WipingCString() = default;
    WipingCString(const wchar_t* text) : CString(text) {}
    WipingCString(const CString& text) : CString(text) {}
    WipingCString(CString&& text) noexcept : CString(std::move(text)) {}
    WipingCString(const WipingCString& other) : CString(other) {}
    WipingCString(WipingCString&& other) noexcept : CString(std::move(other)) {}
    ~WipingCString() { SecureWipe(); }

    WipingCString& operator=(const wchar_t* text) {
        SecureWipe();
        CString::operator=(text);
        return *this;
    }
    WipingCString& operator=(const CString& other) {
        if (this != &other) {
            SecureWipe();
            CString::operator=(other);
        }
        return *this;
    }
    // The other side gets this side's buffer, wiped.
    WipingCString& operator=(CString&& other) noexcept {
        if (this != &other) {
            SecureWipe();
            CString::operator=(std::move(other));
        }
        return *this;
    }
    WipingCString& operator=(const WipingCString& other) { return *this = static_cast<const CString&>(other); }
    WipingCString& operator=(WipingCString&& other) noexcept { return *this = static_cast<CString&&>(other); }
};
