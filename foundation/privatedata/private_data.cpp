/*
 * Reads and writes named secrets in the local security authority. Each call opens its own policy
 * handle with a single access right, copies its texts into length-checked buffers, makes one store
 * call and turns a failing status into _com_error. Calls share no state, and destructors release
 * the handle, the buffers and the returned memory, so a throw at a later step leaks none of them.
 */
#include "foundation/privatedata/private_data.h"

#include <memory>
#include <new>
#include <string>

#include "platform/com/com_error.h"
#include "platform/core/secure_wipe.h"
#include "platform/core/winerror.h"
#include "platform/secrets/lsa.h"

namespace {

[[noreturn]] void RaiseStatus(NTSTATUS status) { throw _com_error(HRESULT_FROM_WIN32(LsaNtStatusToWinError(status))); }

// A text in a buffer of its own, described as an LSA string; wiped when it goes.
class LsaText {
public:
    explicit LsaText(const CString& text) {
        try {
            // The whole text, NULs included: a name cut at a NUL would name another secret.
            buffer_.assign(text.GetString(), static_cast<size_t>(text.GetLength()));
        } catch (const std::bad_alloc&) {
            throw _com_error(E_OUTOFMEMORY);
        }
        // The limit includes the terminator: 32,766 units give 65,532 + 2 = 65,534 bytes and pass,
        // while 32,767 give 65,536 and are refused.
        const size_t bytes = platform::LsaStringByteLength(buffer_);
        // Lengths are 16-bit byte counts; a longer text must not wrap into a shorter one.
        if (bytes + 2 > 0xFFFF) {
            // The destructor does not run when a constructor throws, so the copied text is wiped
            // here.
            Wipe();
            throw _com_error(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        }
        // The descriptor points into buffer_, so buffer_ must not change from here on; copying is
        // deleted because a copy would point at the other object's text.
        string_ = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + 2), buffer_.data()};
    }
    ~LsaText() { Wipe(); }
    LsaText(const LsaText&) = delete;
    LsaText& operator=(const LsaText&) = delete;

    PLSA_UNICODE_STRING get() { return &string_; }

private:
    void Wipe() { platform::SecureWipe(buffer_); }

    std::wstring buffer_;
    LSA_UNICODE_STRING string_{};
};

class Policy {
public:
    explicit Policy(ACCESS_MASK access) {
        LSA_OBJECT_ATTRIBUTES attributes{};
        if (NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, access, &handle_); !NT_SUCCESS(status))
            RaiseStatus(status);
    }
    // A failed open throws from the constructor, so this runs only with an open handle.
    ~Policy() { LsaClose(handle_); }
    Policy(const Policy&) = delete;
    Policy& operator=(const Policy&) = delete;

    LSA_HANDLE get() const { return handle_; }

private:
    LSA_HANDLE handle_ = nullptr;
};

struct LsaMemoryFree {
    void operator()(LSA_UNICODE_STRING* p) const { LsaFreeMemory(p); }
};

}  // namespace

WipingCString RetrievePrivateData(const CString& secretName) {
    Policy policy(POLICY_GET_PRIVATE_INFORMATION);
    LsaText key(secretName);
    PLSA_UNICODE_STRING raw = nullptr;
    NTSTATUS status = LsaRetrievePrivateData(policy.get(), key.get(), &raw);
    // Ownership is taken before the status is checked, so the throw below cannot leak the buffer.
    std::unique_ptr<LSA_UNICODE_STRING, LsaMemoryFree> data(raw);  // freed wiped
    if (!NT_SUCCESS(status)) RaiseStatus(status);

    std::wstring text;
    platform::WipeOnExit wipeText(text);
    // Success with a null result skips the conversion and leaves the text empty.
    if (data && !platform::LsaStringText(*data, &text)) throw _com_error(E_UNEXPECTED);
    try {
        return WipingCString(std::wstring_view(text.c_str()));  // up to the first NUL
    } catch (const std::bad_alloc&) {
        throw _com_error(E_OUTOFMEMORY);
    }
}

void StorePrivateData(const CString& secretName, const CString& secretText) {
    Policy policy(POLICY_CREATE_SECRET);
    LsaText key(secretName);
    LsaText data(secretText);
    if (NTSTATUS status = LsaStorePrivateData(policy.get(), key.get(), data.get()); !NT_SUCCESS(status))
        RaiseStatus(status);
}
