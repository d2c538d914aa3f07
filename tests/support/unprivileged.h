#pragma once
// Runs part of a test without privilege, so that what only root may do is refused to it: in
// a child process that, when the test runs as root, first becomes a user and group that no
// account names (no supplementary groups, no capabilities; nothing to make or remove, so
// nothing is left behind), and otherwise stays the test's own user. Whatever the part must
// reach has to be open to that user (folders searchable by others, say).
#include <functional>
#include <sys/types.h>

namespace testsupport {

// The first id at or above which an unused uid and gid are looked for.
inline constexpr unsigned kUnprivilegedIdBase = 54321;

// Whether `part` returned true in such a child. False also when the child could not drop
// its privilege, or ended any other way (a crash, an exception).
bool HoldsWithoutPrivilege(const std::function<bool()>& part);

// The uid and gid that HoldsWithoutPrivilege's child runs as.
uid_t UnprivilegedUid();
gid_t UnprivilegedGid();

}  // namespace testsupport
