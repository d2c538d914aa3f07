#include "dbserver/workers/db_connection_info.h"

#include "platform/core/casefold.h"

namespace {

int CompareNoCase(const std::wstring& a, const std::wstring& b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        const wchar_t x = platform::UpperCaseOf(a[i]), y = platform::UpperCaseOf(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

bool DbConnectionKeyLess::operator()(const DbConnectionInfo& a, const DbConnectionInfo& b) const {
    if (int byServer = CompareNoCase(a.server, b.server)) return byServer < 0;
    if (a.user != b.user) return a.user < b.user;
    return a.password < b.password;
}

bool SameConnectionKey(const DbConnectionInfo& a, const DbConnectionInfo& b) {
    DbConnectionKeyLess less;
    return !less(a, b) && !less(b, a);
}
