#pragma once
// The statement that makes a database the connection's current one, written to a wide
// stream: "USE [name]", the name as a delimited identifier with every ']' in it doubled, so
// that no name can end the identifier early. Nothing else is written (no line end).
#include <ostream>
#include <string>
#include <string_view>

namespace SqlToolsNS {

class StmtUseDb {
public:
    explicit StmtUseDb(std::wstring_view database) : database_(database) {}

    friend std::wostream& operator<<(std::wostream& out, const StmtUseDb& statement);

private:
    std::wstring database_;
};

// The text the statement writes.
std::wstring UseDbText(std::wstring_view database);

}  // namespace SqlToolsNS
