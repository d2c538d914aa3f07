/*
 * Writes the database selection to a stream; UseDbText collects the same output as a string.
 */
#include "suite/querant/stmt_use_db.h"

#include <sstream>

namespace SqlToolsNS {

std::wostream& operator<<(std::wostream& out, const StmtUseDb& statement) {
    std::wstring text = L"USE [";
    for (wchar_t c : statement.database_) {
        text += c;
        // A database named a]b gives USE [a]]b].
        if (c == L']') text += L']';
    }
    text += L']';
    return out << text;
}

std::wstring UseDbText(std::wstring_view database) {
    std::wostringstream text;
    text << StmtUseDb(database);
    return text.str();
}

}  // namespace SqlToolsNS
