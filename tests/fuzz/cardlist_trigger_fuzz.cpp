// Reads outside text as a card list's registry trigger (a vault row's ROOT\subkey\value) and
// runs its test-and-delete against a registry that holds only a few known values: it deletes
// at most one value, and exactly one when it reports the trigger as set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dbserver/cardlist/reg_key_check.h"
#include "platform/core/utf16.h"
#include "tests/fuzz/fuzz_folder.h"

namespace {

struct Known {
    const wchar_t* key;
    const wchar_t* value;
};
// Values a trigger may name: one in a key, one in a subkey of it, one under HKCU's key of the
// same name, so that a trigger reaches them only through its own root.
constexpr Known kKnown[] = {{L"Software\\Fuzz", L"Refresh"},
                            {L"Software\\Fuzz\\Lists", L"Refresh"},
                            {L"Software\\Fuzz\\Lists", L"Other"}};

bool Present(HKEY root, const Known& k) {
    return SHGetValueW(root, k.key, k.value, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void Put(HKEY root, const Known& k) {
    const wchar_t data[] = L"x";
    if (SHSetValueW(root, k.key, k.value, REG_SZ, data, sizeof data) != ERROR_SUCCESS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseOwnRootUnlessGiven();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring trigger = platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        for (const Known& k : kKnown)
            if (!Present(root, k)) Put(root, k);

    const NS_CLIST::RegKeyCheck check(trigger);
    if (!check.mbHasRoot() && check.mbTestAndDelete()) std::abort();
    if (check.mbHasRoot() && (check.valueName().empty() || check.valueName().find(L'\\') != std::wstring::npos))
        std::abort();
    const bool set = check.mbTestAndDelete();

    int missing = 0;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        for (const Known& k : kKnown)
            if (!Present(root, k)) ++missing;
    if (missing > 1 || (set != (missing == 1))) std::abort();
    return 0;
}
