#pragma once
// The connection data of one SQL Server that the main mail thread hands to its workers, and
// the order in which the workers' caches of stored-procedure managers keep it.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/wiping_string.h"

struct DbConnectionInfo {
    std::wstring server;
    // A database name; the main mail thread passes an empty one.
    std::wstring database;
    std::wstring user;
    // The SQL password in plain text: never logged or shown, wiped when it goes.
    platform::WipingWString password;
    // Failed manager creations since the last success or the last hand-over.
    int32_t failedConnects = 0;

    DbConnectionInfo() = default;
    DbConnectionInfo(std::wstring server, std::wstring database, std::wstring user, std::wstring_view password)
        : server(std::move(server)), database(std::move(database)), user(std::move(user)), password(password) {}
};

// Orders cache keys by the server without regard to case, then by user and password as they
// stand, so that each login to a server gets a manager of its own (a list's query must run
// under its own login, never under whichever login reached the server first). The database
// and the failure count take no part.
struct DbConnectionKeyLess {
    bool operator()(const DbConnectionInfo& a, const DbConnectionInfo& b) const;
};

// True when both name one cache entry.
bool SameConnectionKey(const DbConnectionInfo& a, const DbConnectionInfo& b);
