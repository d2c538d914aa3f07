/*
 * Tests the translation of SQL Server style statements and connection strings for the two
 * dialects, purely on strings. The SQL Server dialect passes text through, while the MariaDB one
 * rewrites USE [name] and EXEC and asks a caller-supplied counter how many parameters a procedure
 * declares. A refused or failed translation must leave the output string as it was, which the
 * tests check by seeding it.
 */
#include "foundation/odbc/sql_dialect.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/odbc/db_errors.h"

namespace {

// Shared by the tests below, which is sound because it is const and each call writes its result to
// the caller's string.
const SqlDialect kMariaDb(SqlDialectKind::eMariaDb, L"MariaDB Unicode");

// Procedures and the number of parameters each declares.
SqlDialect::ParameterCounter Declared(std::map<std::wstring, int> procedures, std::vector<std::wstring>* asked = nullptr) {
    // The map is captured by value and so lives as long as the returned function. The asked list
    // is captured as a pointer and must outlive every call.
    return [procedures, asked](std::wstring_view name, int& declared) {
        if (asked) asked->emplace_back(name);
        auto it = procedures.find(std::wstring(name));
        // An undeclared procedure reports 0 parameters with S_OK, so it does not look like a
        // failed lookup.
        declared = it == procedures.end() ? 0 : it->second;
        return S_OK;
    };
}

// Even the unclosed USE [broken passes unchanged, as this dialect leaves judging the text to the
// server. No counter is needed, hence the nullptr.
TEST(SqlDialect, SqlServerSendsEveryTextAsItStands) {
    const SqlDialect dialect;
    EXPECT_EQ(dialect.kind(), SqlDialectKind::eSqlServer);
    EXPECT_EQ(dialect.driver(), L"ODBC Driver 17 for SQL Server");
    for (const wchar_t* sql : {L"USE [a]]b]", L"USE [broken", L"EXEC GenerateNotificationMsgs 5", L"EXEC Arc_GetAllServers\n"}) {
        std::wstring out = L"junk";
        EXPECT_EQ(dialect.mhTranslate(sql, nullptr, out), S_OK);
        EXPECT_EQ(out, sql);
    }
    EXPECT_EQ(dialect.mpSessionSetup(), nullptr);
}

// Case is ignored, and a name that is not recognised, such as MySQL, selects SQL Server instead of
// failing.
TEST(SqlDialect, KindComesFromTheSettingName) {
    EXPECT_EQ(SqlDialect::KindFromName(L"MariaDB"), SqlDialectKind::eMariaDb);
    EXPECT_EQ(SqlDialect::KindFromName(L"mariadb"), SqlDialectKind::eMariaDb);
    EXPECT_EQ(SqlDialect::KindFromName(L"SqlServer"), SqlDialectKind::eSqlServer);
    EXPECT_EQ(SqlDialect::KindFromName(L""), SqlDialectKind::eSqlServer);
    EXPECT_EQ(SqlDialect::KindFromName(L"MySQL"), SqlDialectKind::eSqlServer);
    EXPECT_EQ(SqlDialect(SqlDialectKind::eMariaDb, L"").driver(), L"ODBC Driver 17 for SQL Server");
}

// Inside brackets ]] stands for one ], and inside backticks a backtick is doubled: [a]]b] becomes
// `a]b` and [we`ird] becomes `we``ird`. Blanks within the brackets belong to the name, while those
// after it and a final semicolon are dropped. USER_DEFINED shows that USE must be a whole word.
TEST(SqlDialect, MariaDbTranslatesBracketedUse) {
    const struct {
        const wchar_t* sql;
        const wchar_t* expected;
    } cases[] = {
        {L"USE [Vault1]", L"USE `Vault1`"},
        {L"USE [a]]b]", L"USE `a]b`"},
        {L"USE [we`ird]", L"USE `we``ird`"},
        {L"use [Ärger mit Blanks ]  ", L"USE `Ärger mit Blanks `"},
        {L"USE [x];", L"USE `x`"},
        {L"USE TesmiraMasterDb", L"USE TesmiraMasterDb"},
        {L"SELECT DatabaseName FROM FileVaults\n", L"SELECT DatabaseName FROM FileVaults\n"},
        {L"USER_DEFINED [x]", L"USER_DEFINED [x]"},
    };
    for (const auto& c : cases) {
        std::wstring out;
        EXPECT_EQ(kMariaDb.mhTranslate(c.sql, nullptr, out), S_OK) << testing::PrintToString(std::wstring(c.sql));
        EXPECT_EQ(out, c.expected);
    }
}

// In [a]] the last two characters are an escaped bracket, so the name is never closed. In [a]b]
// the first ] closes it and the rest is not allowed to follow.
TEST(SqlDialect, MariaDbRefusesMalformedBracketedNames) {
    for (const wchar_t* sql : {L"USE [", L"USE [abc", L"USE [a]b]", L"USE []", L"USE [a]]", L"USE [a] ; DROP DATABASE x",
                               L"USE [a]`; DROP DATABASE x"}) {
        std::wstring out = L"untouched";
        EXPECT_EQ(kMariaDb.mhTranslate(sql, nullptr, out), E_DB_ACCESS) << testing::PrintToString(std::wstring(sql));
        EXPECT_EQ(out, L"untouched");
    }
}

// Arguments left out are filled with NULL: ThreeArgs declares 3 and gets 2, so one is added.
// Commas inside a literal do not separate, which keeps 'a,b' a single argument. Padding does not
// cut anything off: Unknown counts as 0 parameters but keeps its 1 and 2.
TEST(SqlDialect, MariaDbTurnsExecIntoCallPaddedToTheDeclaredParameters) {
    const auto counter = Declared({{L"GenerateNotificationMsgs", 1},
                                   {L"GenerateDeadlineNotificationMsgs", 1},
                                   {L"Arc_GetAllServers", 0},
                                   {L"ThreeArgs", 3}});
    const struct {
        const wchar_t* sql;
        const wchar_t* expected;
    } cases[] = {
        {L"EXEC GenerateNotificationMsgs ", L"CALL GenerateNotificationMsgs(NULL)"},
        {L"EXEC GenerateNotificationMsgs 25", L"CALL GenerateNotificationMsgs(25)"},
        {L"EXEC GenerateDeadlineNotificationMsgs '2024-02-29T13:45:30'",
         L"CALL GenerateDeadlineNotificationMsgs('2024-02-29T13:45:30')"},
        {L"EXEC Arc_GetAllServers\n", L"CALL Arc_GetAllServers()"},
        {L"exec ThreeArgs 'a,b', 'it''s'", L"CALL ThreeArgs('a,b', 'it''s', NULL)"},
        {L"EXECUTE ThreeArgs 1,2,3;", L"CALL ThreeArgs(1, 2, 3)"},
        {L"EXEC Unknown 1, 2", L"CALL Unknown(1, 2)"},
    };
    for (const auto& c : cases) {
        std::wstring out;
        EXPECT_EQ(kMariaDb.mhTranslate(c.sql, counter, out), S_OK) << testing::PrintToString(std::wstring(c.sql));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(SqlDialect, MariaDbRefusesAnExecItCannotTurnIntoOneCall) {
    std::vector<std::wstring> asked;
    const auto counter = Declared({}, &asked);
    for (const wchar_t* sql : {L"EXEC", L"EXEC (1)", L"EXEC a.b", L"EXEC P 'open", L"EXEC P 1,,2", L"EXEC P 1; DROP TABLE x",
                               L"EXEC P(1)",
                               // Quotes and comments the server reads where the split sees a
                               // literal, which would hide a ';' from the split.
                               L"EXEC P \"'\" ; DROP TABLE x; '", L"EXEC P `'`; DROP TABLE x; '",
                               L"EXEC P 1 -- '\n; DROP TABLE x; '", L"EXEC P 1 # '\n; DROP TABLE x; '",
                               L"EXEC P 1 /* ' */; DROP TABLE x; '"}) {
        std::wstring out = L"untouched";
        EXPECT_EQ(kMariaDb.mhTranslate(sql, counter, out), E_DB_ACCESS) << testing::PrintToString(std::wstring(sql));
        EXPECT_EQ(out, L"untouched");
    }
    // The text is rejected before the counter is consulted, so a malformed EXEC costs no lookup.
    EXPECT_TRUE(asked.empty());
}

// The counter's own HRESULT must come through unchanged, so that a lost link is not reported as
// the general E_DB_ACCESS used for malformed text.
TEST(SqlDialect, AFailedParameterLookupIsReturnedAndNothingIsSent) {
    std::wstring out = L"untouched";
    auto failing = [](std::wstring_view, int&) { return E_DB_LINK_FAILURE; };
    EXPECT_EQ(kMariaDb.mhTranslate(L"EXEC P 1", failing, out), E_DB_LINK_FAILURE);
    EXPECT_EQ(out, L"untouched");
}

// Values are wrapped in braces and a } inside is doubled, so p;w}d=x becomes {p;w}}d=x} and its
// semicolon cannot start a new key. The 300 leaves no trace in this dialect's string.
TEST(SqlDialect, ConnectionStringQuotesEveryValue) {
    platform::WipingWString cs;
    ASSERT_EQ(SqlDialect().mhConnectionString(L"db1\\inst", L"", L"sa", L"p;w}d=x", false, cs, 300), S_OK);
    EXPECT_EQ(cs, L"Driver={ODBC Driver 17 for SQL Server};Server={db1\\inst};Trusted_Connection=No;Database=;"
                  L"Uid={sa};Pwd={p;w}}d=x}");
    ASSERT_EQ(SqlDialect().mhConnectionString(L"host,1433", L"Vault", L"", L"", true, cs), S_OK);
    EXPECT_EQ(cs, L"Driver={ODBC Driver 17 for SQL Server};Server={host,1433};Trusted_Connection=Yes;"
                  L"Database={Vault};Uid=;Pwd=");
}

// The port follows a comma in the server setting and becomes a key of its own. A password of a
// single } is written {}}}: opening brace, doubled character, closing brace. The timeout keys
// appear when 300 is passed and are absent when the argument is left out.
TEST(SqlDialect, MariaDbSplitsServerAndPort) {
    platform::WipingWString cs;
    ASSERT_EQ(kMariaDb.mhConnectionString(L"127.0.0.1,40123", L"", L"tesmira", L"}", false, cs, 300), S_OK);
    EXPECT_EQ(cs, L"Driver={MariaDB Unicode};Server={127.0.0.1};Port=40123;Trusted_Connection=No;Database=;"
                  L"Uid={tesmira};Pwd={}}};READ_TIMEOUT=300;WRITE_TIMEOUT=300");
    ASSERT_EQ(kMariaDb.mhConnectionString(L"dbhost", L"", L"u", L"p", false, cs), S_OK);
    EXPECT_EQ(cs, L"Driver={MariaDB Unicode};Server={dbhost};Trusted_Connection=No;Database=;Uid={u};Pwd={p}");
    // A port must be a plain number from 1 to 65535. Since it is written without braces,
    // 12;Option=3 would otherwise add a key to the string.
    for (const wchar_t* server : {L"h,", L"h,0", L"h,65536", L"h,12;Option=3", L"h,x"}) {
        cs = L"untouched";
        EXPECT_EQ(kMariaDb.mhConnectionString(server, L"", L"u", L"p", false, cs), E_DB_ACCESS)
            << testing::PrintToString(std::wstring(server));
        EXPECT_EQ(cs, L"untouched");
    }
}

// Reads back the text as sent to the server, so names are in backticks or bare: `a``b]c` gives
// a`b]c, with ] an ordinary character. A USE whose name cannot be read with certainty is kept
// apart from text that is no USE, because it may still change the current database.
TEST(SqlDialect, TheTargetOfAUseIsReadFromTheTextAsSent) {
    using Target = SqlDialect::UseTarget;
    const struct {
        const wchar_t* sent;
        Target target;
        const wchar_t* database;
    } cases[] = {
        {L"USE TesmiraMasterDb", Target::eUse, L"TesmiraMasterDb"},
        {L"  use  vault_1 ; ", Target::eUse, L"vault_1"},
        {L"USE `a``b]c`", Target::eUse, L"a`b]c"},
        {L"USE `x`;", Target::eUse, L"x"},
        {L"USE `x` y", Target::eUseUnknown, L""},
        {L"USE `x", Target::eUseUnknown, L""},
        {L"USE ``", Target::eUseUnknown, L""},
        {L"USE /* c */ x", Target::eUseUnknown, L""},
        {L"USE a.b", Target::eUseUnknown, L""},
        {L"USE", Target::eUseUnknown, L""},
        {L"USEFUL", Target::eNotUse, L""},
        {L"SELECT 1", Target::eNotUse, L""},
        {L"CALL USE()", Target::eNotUse, L""},
    };
    for (const auto& c : cases) {
        // Seeded to prove that the name is cleared when no target could be read, so a caller
        // cannot pick up an earlier one.
        std::wstring database = L"stale";
        EXPECT_EQ(SqlDialect::ReadUseTarget(c.sent, database), c.target) << testing::PrintToString(std::wstring(c.sent));
        EXPECT_EQ(database, c.database) << testing::PrintToString(std::wstring(c.sent));
    }
}

}  // namespace
