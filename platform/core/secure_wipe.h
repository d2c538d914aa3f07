#pragma once
// Wiping of secret material in memory: a password, a key or a file that holds one is
// overwritten before its memory goes back to the allocator, so that no copy stays behind in
// freed memory. The writes are never optimised away.
#include <cstddef>
#include <string>

namespace platform {

void SecureWipe(void* bytes, size_t size);

// Overwrites the whole buffer of the string (its capacity, not only its length, so that text
// left behind by a shorter assignment goes too) and empties it. The buffer stays allocated.
void SecureWipe(std::string& s);
void SecureWipe(std::wstring& s);
void SecureWipe(std::u16string& s);

// Wipes a string when the scope ends, whichever way it ends (a return, an exception).
template <class String>
class WipeOnExit {
public:
    explicit WipeOnExit(String& s) : s_(s) {}
    ~WipeOnExit() { SecureWipe(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    String& s_;
};

}  // namespace platform
