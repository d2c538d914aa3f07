/*
 * Derives key equality from the cache's own ordering, so the two can't disagree: "SQL1" and "sql1"
 * with the same user and password are one key.
 */
#include "dbserver/workers/db_connection_info.h"

#include "dbserver/workers/job_events.h"

bool DbConnectionKeyLess::operator()(const DbConnectionInfo& a, const DbConnectionInfo& b) const {
    if (int byServer = CompareNoCase(a.server, b.server)) return byServer < 0;
    if (a.user != b.user) return a.user < b.user;
    return a.password < b.password;
}

bool SameConnectionKey(const DbConnectionInfo& a, const DbConnectionInfo& b) {
    DbConnectionKeyLess less;
    return !less(a, b) && !less(b, a);
}
