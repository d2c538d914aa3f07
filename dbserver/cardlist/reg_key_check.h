#pragma once
// A card list's registry trigger: the text ROOT\subkey\value names a value that another
// program creates to ask for the list's refresh at once; the updater deletes it when it
// sees it. ROOT is one of HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_USERS and HKEY_CURRENT_CONFIG in any letter case; the subkey may be empty (the value
// lies directly under the root). A text of any other shape (no backslash, another root, an
// empty value name) makes a trigger without a root, which never fires and never fails.
#include <string>
#include <string_view>

#include "platform/registry/registry_api.h"

namespace NS_CLIST {

class RegKeyCheck {
public:
    explicit RegKeyCheck(std::wstring_view trigger);

    // True when the value exists; it is then deleted. The key is opened for reading and
    // deleting values only. False (and nothing changed) for a trigger without a root, one
    // under a key the system itself reads (mbUnderSystemKey), a missing key or a missing value.
    bool mbTestAndDelete() const;

    bool mbHasRoot() const { return root_ != nullptr; }

    // Whether the trigger's key lies under a key the system itself reads, where deleting a
    // value could break the system: the product's key tree (of the machine and of the
    // service's user), the class registrations (HKEY_CLASSES_ROOT, which is
    // HKEY_LOCAL_MACHINE\Software\Classes) and the service manager's records
    // (HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services). Names compare without case,
    // empty parts (doubled or trailing separators) are dropped, and a part "." or ".." counts
    // as such a key too, whatever follows. False for a trigger without a root.
    bool mbUnderSystemKey() const;
    HKEY root() const { return root_; }
    const std::wstring& subkey() const { return subkey_; }
    const std::wstring& valueName() const { return valueName_; }

private:
    std::wstring subkey_;
    std::wstring valueName_;
    HKEY root_ = nullptr;
};

}  // namespace NS_CLIST
