/*
 * Builds connection strings and turns SQL Server statement text into what MariaDB accepts.
 * mhTranslate recognises the leading keyword and hands the remainder to TranslateUse or
 * TranslateExec, which write `out` only after their checks pass. ReadUseTarget works on the text
 * as sent, so it understands the backtick form that TranslateUse writes. The parsing helpers work
 * on views into the caller's text, which must stay alive and unchanged during the call.
 */
#include "foundation/odbc/sql_dialect.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "platform/core/casefold.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v'; }

std::wstring_view TrimBlanks(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Drops one statement-ending ';' and the blanks around it.
std::wstring_view TrimStatementEnd(std::wstring_view text) {
    text = TrimBlanks(text);
    if (!text.empty() && text.back() == L';') text = TrimBlanks(text.substr(0, text.size() - 1));
    return text;
}

// When `text` begins with the keyword `word` (any case) followed by a blank or the end,
// removes it and the blanks after it.
bool TakeKeyword(std::wstring_view& text, std::wstring_view word) {
    if (text.size() < word.size() || !platform::EqualsNoCase(text.substr(0, word.size()), word)) return false;
    // Keeps "USER" from matching USE and "EXECUTE" from matching EXEC. `text` is still untouched
    // when this fails, so the caller can try the next keyword on it.
    if (text.size() > word.size() && !IsBlank(text[word.size()])) return false;
    text = TrimBlanks(text.substr(word.size()));
    return true;
}

// `value` between `open` and `close`, each `close` inside it doubled.
template <class Text>
void AppendEnclosed(Text& out, std::wstring_view value, wchar_t open, wchar_t close) {
    out += open;
    for (wchar_t c : value) {
        out += c;
        // Doubling keeps the value from ending its own quoting: a}b in braces becomes {a}}b}.
        if (c == close) out += close;
    }
    out += close;
}

// A connection-string value; an empty one is written as nothing.
void AppendBraced(platform::WipingWString& out, std::wstring_view value) {
    if (!value.empty()) AppendEnclosed(out, value, L'{', L'}');
}

// `USE [name]` with ']]' for ']' inside the brackets; anything after the closing bracket
// other than blanks and one ';' makes the text malformed.
HRESULT TranslateUse(std::wstring_view rest, std::wstring& out) {
    rest.remove_prefix(1);  // the '['
    std::wstring name;
    size_t i = 0;
    bool closed = false;
    while (i < rest.size()) {
        const wchar_t c = rest[i++];
        if (c == L']') {
            // `i` is already past `c`, so this looks at the following character. [a]]b] gives the
            // name a]b and is sent as USE `a]b`.
            if (i < rest.size() && rest[i] == L']') {
                name += L']';
                ++i;
                continue;
            }
            closed = true;
            break;
        }
        name += c;
    }
    // After a proper close, `i` stands just behind the bracket, so only the tail is checked here.
    if (!closed || name.empty() || !TrimStatementEnd(rest.substr(i)).empty()) return E_DB_ACCESS;
    out = L"USE ";
    AppendEnclosed(out, name, L'`', L'`');
    return S_OK;
}

// Splits the argument text of an EXEC at the commas outside string literals. False when a
// literal is left open, an argument is empty, or a ';' or anything that MariaDB reads as the
// start of another quoting or of a comment ('"', '`', '#', "--", "/*") stands outside a
// literal: the server would then read the CALL otherwise than this split does, and a ';'
// hidden from it could end the statement (the text could not become one CALL).
bool SplitArguments(std::wstring_view text, std::vector<std::wstring_view>& args) {
    // No text means no arguments, which differs from one empty argument: "EXEC p" is accepted,
    // "EXEC p 1," is not.
    if (text.empty()) return true;
    size_t start = 0;
    bool inLiteral = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (inLiteral) {
            if (c == L'\'') {
                // A doubled quote is skipped as a pair and the literal stays open, so 'it''s, ok',
                // 2 splits into two arguments and not three.
                if (i + 1 < text.size() && text[i + 1] == L'\'')
                    ++i;
                else
                    inLiteral = false;
            }
        } else if (c == L'\'') {
            inLiteral = true;
        } else if (c == L';' || c == L'"' || c == L'`' || c == L'#') {
            return false;
        } else if ((c == L'-' || c == L'/') && i + 1 < text.size() && text[i + 1] == (c == L'-' ? L'-' : L'*')) {
            return false;
        } else if (c == L',') {
            args.push_back(TrimBlanks(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (inLiteral) return false;
    // The last argument has no comma behind it. After a trailing comma this adds an empty one,
    // which the loop below refuses.
    args.push_back(TrimBlanks(text.substr(start)));
    for (auto a : args)
        if (a.empty()) return false;
    return true;
}

HRESULT TranslateExec(std::wstring_view rest, const SqlDialect::ParameterCounter& counter, std::wstring& out) {
    rest = TrimStatementEnd(rest);
    size_t nameEnd = 0;
    while (nameEnd < rest.size() && SqlDialect::IsNameChar(rest[nameEnd])) ++nameEnd;
    // The name has to end at a blank or at the end of the text, so a qualified name such as dbo.p
    // is refused at the '.'.
    if (nameEnd == 0 || (nameEnd < rest.size() && !IsBlank(rest[nameEnd]))) return E_DB_ACCESS;
    const std::wstring_view name = rest.substr(0, nameEnd);

    std::vector<std::wstring_view> args;
    if (!SplitArguments(TrimBlanks(rest.substr(nameEnd)), args)) return E_DB_ACCESS;

    int declared = 0;
    // Calling an empty std::function would throw, so a missing counter becomes an ordinary
    // failure.
    if (!counter) return E_DB_ACCESS;
    if (HRESULT hr = counter(name, declared); FAILED(hr)) return hr;

    // `name` and `args` still point into the caller's statement, so `out` must not be the string
    // that holds it.
    out = L"CALL ";
    out += name;
    out += L'(';
    // Arguments beyond the declared count are kept, and a negative count acts as 0. With 4
    // declared, "EXEC p 1, 2" becomes CALL p(1, 2, NULL, NULL).
    const size_t total = std::max(args.size(), declared > 0 ? static_cast<size_t>(declared) : size_t{0});
    for (size_t i = 0; i < total; ++i) {
        if (i) out += L", ";
        if (i < args.size())
            out += args[i];
        else
            out += L"NULL";
    }
    out += L')';
    return S_OK;
}

bool ParsePort(std::wstring_view text, unsigned& port) {
    // Five digits give at most 99999, so the sum below cannot overflow before the range check.
    // `port` is written only on success.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value == 0 || value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

bool SqlDialect::IsNameChar(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' ||
           c == L'$';
}

SqlDialect::SqlDialect() : kind_(SqlDialectKind::eSqlServer), driver_(kDefaultDriver) {}

SqlDialect::SqlDialect(SqlDialectKind kind, std::wstring driver) : kind_(kind), driver_(std::move(driver)) {
    if (driver_.empty()) driver_ = kDefaultDriver;
}

SqlDialectKind SqlDialect::KindFromName(std::wstring_view name) {
    return platform::EqualsNoCase(TrimBlanks(name), L"MariaDB") ? SqlDialectKind::eMariaDb
                                                                  : SqlDialectKind::eSqlServer;
}

HRESULT SqlDialect::mhConnectionString(std::wstring_view server, std::wstring_view database, std::wstring_view user,
                                       std::wstring_view password, bool trusted, platform::WipingWString& out,
                                       unsigned timeoutSeconds) const {
    std::wstring_view host = server;
    unsigned port = 0;
    if (kind_ == SqlDialectKind::eMariaDb) {
        // The last comma separates the port: "db1,3307" gives host db1 and port 3307. Without a
        // comma the port stays 0 and no Port entry is written. For SQL Server the whole value
        // stays in Server.
        if (const size_t comma = server.rfind(L','); comma != std::wstring_view::npos) {
            if (!ParsePort(TrimBlanks(server.substr(comma + 1)), port)) return E_DB_ACCESS;
            host = TrimBlanks(server.substr(0, comma));
        }
    }
    // Built in a wiping string, so that neither its growth nor its end leaves the password in
    // freed memory.
    platform::WipingWString text;
    text += L"Driver=";
    AppendBraced(text, driver_);
    text += L";Server=";
    AppendBraced(text, host);
    if (port != 0) {
        text += L";Port=";
        text += std::to_wstring(port);
    }
    text += L";Trusted_Connection=";
    text += trusted ? L"Yes" : L"No";
    text += L";Database=";
    AppendBraced(text, database);
    text += L";Uid=";
    AppendBraced(text, user);
    text += L";Pwd=";
    AppendBraced(text, password);
    if (kind_ == SqlDialectKind::eMariaDb && timeoutSeconds != 0) {
        text += L";READ_TIMEOUT=" + std::to_wstring(timeoutSeconds);
        text += L";WRITE_TIMEOUT=" + std::to_wstring(timeoutSeconds);
    }
    // `out` changes only here, after the one check that can fail. Its former content moves into
    // `text` and is wiped with it.
    out.swap(text);
    return S_OK;
}

HRESULT SqlDialect::mhTranslate(std::wstring_view sql, const ParameterCounter& counter, std::wstring& out) const {
    if (kind_ == SqlDialectKind::eSqlServer) {
        out.assign(sql);
        return S_OK;
    }
    std::wstring_view rest = TrimBlanks(sql);
    if (TakeKeyword(rest, L"USE")) {
        // A USE without a bracket falls through to the end and is sent as written.
        if (!rest.empty() && rest.front() == L'[') return TranslateUse(rest, out);
    } else if (TakeKeyword(rest, L"EXEC") || TakeKeyword(rest, L"EXECUTE")) {
        return TranslateExec(rest, counter, out);
    }
    // Copies the original `sql` and not the trimmed view, so untranslated statements keep their
    // blanks.
    out.assign(sql);
    return S_OK;
}

SqlDialect::UseTarget SqlDialect::ReadUseTarget(std::wstring_view sent, std::wstring& database) {
    // Cleared first, so that eNotUse and eUseUnknown never leave an earlier name behind.
    database.clear();
    std::wstring_view rest = TrimBlanks(sent);
    if (!TakeKeyword(rest, L"USE")) return UseTarget::eNotUse;
    rest = TrimStatementEnd(rest);
    if (!rest.empty() && rest.front() == L'`') {
        std::wstring name;
        size_t i = 1;
        for (; i < rest.size(); ++i) {
            if (rest[i] != L'`') {
                name += rest[i];
            } else if (i + 1 < rest.size() && rest[i + 1] == L'`') {
                name += L'`';
                ++i;
            } else {
                break;
            }
        }
        // `i` must stand on the closing backtick and that must be the last character. An unclosed
        // name leaves `i` at the size and fails the same test; `a``b` reads as a`b.
        if (i + 1 != rest.size() || name.empty()) return UseTarget::eUseUnknown;
        database = std::move(name);
        return UseTarget::eUse;
    }
    // The empty test is needed because all_of is true for an empty range.
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), SqlDialect::IsNameChar)) return UseTarget::eUseUnknown;
    database.assign(rest);
    return UseTarget::eUse;
}

const wchar_t* SqlDialect::mpSessionSetup() const {
    if (kind_ != SqlDialectKind::eMariaDb) return nullptr;
    // Adds the mode to those the session already has instead of replacing them; CONCAT_WS skips a
    // NULL, so an empty mode list leaves no stray comma.
    return L"SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'NO_BACKSLASH_ESCAPES')";
}
