/*
 * Adapts one SQL connection and one database roster to the two interfaces the mail thread's cycle
 * calls. MakeVaultCycleParts builds the two shared objects first and gives the same pointers to
 * both adapters, so a roster refresh runs over the very connection that the connection check
 * opened. Control passes straight through the adapters, which hold no state beyond these pointers.
 */
#include "dbserver/roster/vault_cycle_parts.h"

#include <string>
#include <vector>

namespace {

class VaultSqlConnection final : public ISqlConnection {
public:
    explicit VaultSqlConnection(std::shared_ptr<SqlServerConnection> sql) : sql_(std::move(sql)) {}

    bool mbVerfiyConnect(const CString& server, const CString& user, const CString& password) override {
        return sql_->mbVerfiyConnect(server, user, password, nullptr);
    }
    void mvClose() override { sql_->mvClose(); }

private:
    std::shared_ptr<SqlServerConnection> sql_;
};

class VaultRoster final : public IVaultRoster {
public:
    VaultRoster(std::shared_ptr<SqlServerConnection> sql, std::shared_ptr<TesmiraDatabases> roster)
        : sql_(std::move(sql)), roster_(std::move(roster)) {}

    void mvRefresh() override { roster_->mvRefresh(*sql_); }

    std::vector<CString> moRunnableDatabaseNames() override {
        std::vector<std::wstring> names;
        roster_->mvForEachDb([&names](const wchar_t* database) { return CollectDbName(&names, database); });
        // The names are gathered as wide strings and converted here, so the caller gets a list of
        // its own.
        return std::vector<CString>(names.begin(), names.end());
    }

private:
    std::shared_ptr<SqlServerConnection> sql_;
    std::shared_ptr<TesmiraDatabases> roster_;
};

}  // namespace

VaultCycleParts MakeVaultCycleParts() {
    VaultCycleParts parts;
    parts.sql = std::make_shared<SqlServerConnection>();
    parts.roster = std::make_shared<TesmiraDatabases>();
    parts.connection = std::make_unique<VaultSqlConnection>(parts.sql);
    parts.rosterPlace = std::make_unique<VaultRoster>(parts.sql, parts.roster);
    return parts;
}
