/*
 * Overwrites memory with explicit_bzero, which the compiler may not drop as a dead store; the
 * string overloads wipe the full capacity, then clear.
 */
#include "platform/core/secure_wipe.h"

#include <string.h>

namespace platform {

void SecureWipe(void* bytes, size_t size) {
    if (bytes && size > 0) explicit_bzero(bytes, size);
}

void SecureWipe(std::string& s) {
    SecureWipe(s.data(), s.capacity());
    s.clear();
}

void SecureWipe(std::wstring& s) {
    SecureWipe(s.data(), s.capacity() * sizeof(wchar_t));
    s.clear();
}

void SecureWipe(std::u16string& s) {
    SecureWipe(s.data(), s.capacity() * sizeof(char16_t));
    s.clear();
}

}  // namespace platform
