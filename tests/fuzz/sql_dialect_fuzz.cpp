// Runs outside text through the SQL dialect's rewriting. Under MariaDB a rewritten USE names
// one backtick-quoted database (every backtick in it doubled) and rewrites again to itself, a
// CALL is one statement as the server reads it and rewrites again to itself, and a refused text
// leaves nothing to send; under SQL Server every text goes out as it came. A connection string
// holds the keys in their order, each value braced with '}' doubled, and reads back to the
// values given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/odbc/sql_dialect.h"
#include "platform/core/utf16.h"

namespace {

const std::wstring kUnsent = L"(nothing)";

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v'; }

// True when the text is one statement as the MariaDB server reads it (with
// NO_BACKSLASH_ESCAPES): every ';' lies inside a '...' or "..." literal or a `...` name (each
// with its quote doubled inside), and every one of those and every comment ("#" or "-- " to
// the end of the line, "/* */") is closed. A ';' inside a comment is no statement end either,
// but a quote in a comment opens nothing, which is what a rewriting that ignores comments
// gets wrong.
bool OneStatement(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\'' || c == L'"' || c == L'`') {
            for (++i;; ++i) {
                if (i >= text.size()) return false;
                if (text[i] != c) continue;
                if (i + 1 < text.size() && text[i + 1] == c) {
                    ++i;
                    continue;
                }
                break;
            }
        } else if (c == L'#' || (c == L'-' && i + 1 < text.size() && text[i + 1] == L'-' &&
                                 (i + 2 == text.size() || text[i + 2] <= L' '))) {
            const size_t end = text.find(L'\n', i);
            if (end == std::wstring_view::npos) return false;
            i = end;
        } else if (c == L'/' && i + 1 < text.size() && text[i + 1] == L'*') {
            const size_t end = text.find(L"*/", i + 2);
            if (end == std::wstring_view::npos) return false;
            i = end + 1;
        } else if (c == L';') {
            return false;
        }
    }
    return true;
}

std::wstring BracketedUse(std::wstring_view database) {
    std::wstring text = L"USE [";
    for (wchar_t c : database) {
        text += c;
        if (c == L']') text += L']';
    }
    return text + L']';
}

void CheckTranslate(const SqlDialect& dialect, std::wstring_view sql, int declared) {
    bool counted = false;
    const SqlDialect::ParameterCounter counter = [&](std::wstring_view, int& n) {
        counted = true;
        n = declared;
        return S_OK;
    };
    std::wstring out = kUnsent;
    const HRESULT hr = dialect.mhTranslate(sql, counter, out);
    if (dialect.kind() == SqlDialectKind::eSqlServer) {
        if (hr != S_OK || out != sql || counted) std::abort();
        return;
    }
    if (FAILED(hr)) {
        if (out != kUnsent) std::abort();
        return;
    }
    std::wstring_view rest = sql;
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (out.rfind(L"USE `", 0) == 0 && out != sql) {
        std::wstring database;
        if (SqlDialect::ReadUseTarget(out, database) != SqlDialect::UseTarget::eUse || counted) std::abort();
        std::wstring again;
        if (dialect.mhTranslate(BracketedUse(database), counter, again) != S_OK || again != out) std::abort();
    } else if (out.rfind(L"CALL ", 0) == 0 && out != sql) {
        if (!counted || out.back() != L')' || !OneStatement(out)) std::abort();
        const size_t open = out.find(L'(');
        std::wstring exec = L"EXEC " + out.substr(5, open - 5);
        if (out.size() - open > 2) exec += L" " + out.substr(open + 1, out.size() - open - 2);
        std::wstring again;
        if (dialect.mhTranslate(exec, counter, again) != S_OK || again != out) std::abort();
    } else if (out != sql || counted) {
        std::abort();
    }
}

// Reads "Key=value;..." as the connection string writes it: a value is nothing or braced.
bool ReadConnectionString(std::wstring_view text, std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t equals = text.find(L'=', i);
        if (equals == std::wstring_view::npos) return false;
        std::wstring key(text.substr(i, equals - i)), value;
        i = equals + 1;
        if (i < text.size() && text[i] == L'{') {
            for (++i;; ++i) {
                if (i >= text.size()) return false;
                if (text[i] == L'}') {
                    if (i + 1 < text.size() && text[i + 1] == L'}') {
                        value += L'}';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i];
            }
        } else {
            while (i < text.size() && text[i] != L';') value += text[i++];
        }
        pairs.emplace_back(std::move(key), std::move(value));
        if (i < text.size()) {
            if (text[i] != L';') return false;
            ++i;
        }
    }
    return true;
}

void CheckConnectionString(const SqlDialect& dialect, std::wstring_view server, std::wstring_view database,
                           std::wstring_view user, std::wstring_view password, bool trusted) {
    platform::WipingWString out;
    out += L"(unset)";
    if (FAILED(dialect.mhConnectionString(server, database, user, password, trusted, out))) {
        if (std::wstring_view(out.c_str()) != L"(unset)" || dialect.kind() != SqlDialectKind::eMariaDb) std::abort();
        return;
    }
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    if (!ReadConnectionString(std::wstring_view(out.c_str(), out.size()), pairs)) std::abort();
    std::vector<std::wstring> keys;
    for (const auto& p : pairs) keys.push_back(p.first);
    const bool port = pairs.size() == 7;
    const std::vector<std::wstring> expected =
        port ? std::vector<std::wstring>{L"Driver", L"Server", L"Port", L"Trusted_Connection", L"Database", L"Uid", L"Pwd"}
             : std::vector<std::wstring>{L"Driver", L"Server", L"Trusted_Connection", L"Database", L"Uid", L"Pwd"};
    if (keys != expected) std::abort();
    const size_t at = port ? 1 : 0;
    if (pairs[0].second != dialect.driver() || pairs[2 + at].second != (trusted ? L"Yes" : L"No") ||
        pairs[3 + at].second != database || pairs[4 + at].second != user || pairs[5 + at].second != password)
        std::abort();
    if (dialect.kind() == SqlDialectKind::eSqlServer) {
        if (port || pairs[1].second != server) std::abort();
        return;
    }
    if (port) {
        const std::wstring& number = pairs[2].second;
        if (number.empty() || number.size() > 5 || number[0] == L'0') std::abort();
        unsigned value = 0;
        for (wchar_t c : number) {
            if (c < L'0' || c > L'9') std::abort();
            value = value * 10 + static_cast<unsigned>(c - L'0');
        }
        if (value < 1 || value > 65535) std::abort();
        // The host is what stood before the last comma; it never carries the port's comma.
        if (server.find(pairs[1].second) == std::wstring_view::npos) std::abort();
    } else if (pairs[1].second != server) {
        std::abort();
    }
}

}  // namespace

// Input: one byte of options (bit 0: SQL Server, bit 1: a connection string, bit 2: a trusted
// connection; bits 4 to 7: the parameters a procedure declares), then UTF-8 text; for a
// connection string its fields are separated by U+0001.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const std::wstring text = platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const SqlDialect dialect(options & 1 ? SqlDialectKind::eSqlServer : SqlDialectKind::eMariaDb, L"MariaDB Unicode");
    if (!(options & 2)) {
        CheckTranslate(dialect, text, options >> 4);
        std::wstring database;
        if (SqlDialect::ReadUseTarget(text, database) == SqlDialect::UseTarget::eUse && database.empty()) std::abort();
        return 0;
    }
    std::vector<std::wstring_view> fields;
    std::wstring_view rest = text;
    for (int i = 0; i < 3; ++i) {
        const size_t cut = rest.find(L'\x01');
        fields.push_back(rest.substr(0, cut));
        rest = cut == std::wstring_view::npos ? std::wstring_view() : rest.substr(cut + 1);
    }
    fields.push_back(rest);
    CheckConnectionString(dialect, fields[0], fields[1], fields[2], fields[3], options & 4);
    return 0;
}
