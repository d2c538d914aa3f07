/*
 * Runs the database layer's results against a scratch database, through two views of the same
 * query: a scrolling one that reads any row by number, and a forward one that steps with Fetch and
 * MoreResults. Each fixture test builds its tables with db->Execute and reads them back through
 * the separate connection under test. Getters are judged by both their HRESULT and what they leave
 * in the output argument, so outputs are often seeded with a value the getter must overwrite. The
 * last tests check the date conversion without a server and results that outlive their connection.
 */
#include "foundation/odbc/db_direct_access_result_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "foundation/odbc/db_errors.h"
#include "tests/foundation/odbc/odbc_test_support.h"

namespace {

using odbctest::Connect;
using odbctest::Forward;
using odbctest::Text;
using testsupport::ScratchDatabase;

// Gives each test its own database and an open connection to it, so tables named t in different
// tests do not collide. The connection is released before the database object whose name it was
// opened with.
class DbResultTest : public testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<ScratchDatabase>(L"res");
        // Detach hands over the reference that Connect returned and Attach takes it without adding
        // another, so the single Release in TearDown balances it.
        connection.Attach(Connect(db->name()).Detach());
    }
    void TearDown() override {
        connection.Release();
        db.reset();
    }
    CComPtr<IDbDirectAccessResult> Query(const wchar_t* sql) {
        CComPtr<IDbDirectAccessResult> result;
        // A fatal ASSERT needs a function returning void, so a failed query is recorded here and
        // the test goes on with whatever pointer the call left.
        EXPECT_EQ(connection->Query(sql, &result), S_OK) << testing::PrintToString(std::wstring(sql));
        return result;
    }

    std::unique_ptr<ScratchDatabase> db;
    CComPtr<CDbDirectAccessImpl> connection;
};

// The text of a string getter's result; the BSTR is freed.
std::wstring Take(BSTR value) {
    // The copy has to be made before the free. Afterwards the caller's BSTR variable dangles until
    // the next getter overwrites it, so it must not be read or freed again.
    std::wstring text = Text(value);
    SysFreeString(value);
    return text;
}

TEST_F(DbResultTest, RowsAreCountedOnceAndReadByNumber) {
    db->Execute(L"CREATE TABLE t (id INT, name VARCHAR(20))");
    auto empty = Query(L"SELECT id FROM t");
    // No row count can be -2, so a getter that wrote nothing would show up in the next check.
    int count = -2;
    EXPECT_EQ(empty->GetRowCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(empty->GetRowCount(&count), S_OK);
    EXPECT_EQ(count, 0);

    db->Execute(L"INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    auto rows = Query(L"SELECT id, name FROM t ORDER BY id");
    EXPECT_EQ(rows->GetRowCount(&count), S_OK);
    EXPECT_EQ(count, 3);
    BSTR value = nullptr;
    // Row 3 is read before row 1 to prove that the scrolling view can go backwards. Rows and
    // columns both count from 1.
    EXPECT_EQ(rows->GetString(3, 2, &value), S_OK);
    EXPECT_EQ(Take(value), L"three");
    EXPECT_EQ(rows->GetString(1, 2, &value), S_OK);
    EXPECT_EQ(Take(value), L"one");
    LONG id = 0;
    EXPECT_EQ(rows->GetLong(2, 1, &id), S_OK);
    EXPECT_EQ(id, 2);
    // Take left a dangling pointer here. Clearing it lets the check below prove that the failing
    // getter itself stored a string, which the caller must still free.
    value = nullptr;
    EXPECT_EQ(rows->GetString(4, 2, &value), E_DB_ACCESS);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Take(value), L"");
    // The failed read of row 4 must not disturb the count established earlier.
    EXPECT_EQ(rows->GetRowCount(&count), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rows->GetRowCount(nullptr), E_POINTER);
    EXPECT_EQ(rows->GetString(1, 1, nullptr), E_POINTER);
}

TEST_F(DbResultTest, ColumnsAreCountedAndNamed) {
    db->Execute(L"CREATE TABLE SystemInfo (Version INT, PointRelease INT, SupportedSP VARCHAR(50))");
    auto result = Query(L"SELECT Version FROM SystemInfo");
    int count = 0;
    EXPECT_EQ(result->GetColumnCount(&count), S_OK);
    EXPECT_EQ(count, 1);
    BSTR name = nullptr;
    EXPECT_EQ(result->GetColumnName(1, &name), S_OK);
    EXPECT_EQ(Take(name), L"Version");
    // Columns count from 1 and this result has one, so 0 and -1 lie below the range and 2 is the
    // first number above it.
    for (int column : {0, -1, 2}) {
        name = nullptr;
        EXPECT_EQ(result->GetColumnName(column, &name), E_INVALIDARG) << column;
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(Take(name), L"");
    }
    auto named = Query(L"SELECT 1 AS `Größe mit Blank`, 2 AS second");
    EXPECT_EQ(named->GetColumnCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(named->GetColumnName(1, &name), S_OK);
    EXPECT_EQ(Take(name), L"Größe mit Blank");

    // A statement without a result set still succeeds and yields a result object. Its column count
    // of 0 is how a caller tells it apart from a set without rows.
    auto noSet = Query(L"SET @x = 1");
    EXPECT_EQ(noSet->GetColumnCount(&count), S_OK);
    EXPECT_EQ(count, 0);
}

// Lengths lie on both sides of the step from 127 to 128 units, where a read in pieces could lose a
// unit or split a surrogate pair. With 126 letters before it, the pair takes units 127 and 128;
// with 125 it ends at unit 127. Both views must return the same text.
TEST_F(DbResultTest, TextsOfEveryLengthReadBackWhole) {
    const std::wstring smile = L"\U0001F600";  // two UTF-16 units
    const struct {
        const char* what;
        std::wstring text;
    } cases[] = {
        {"empty", L""},
        {"127 units", std::wstring(127, L'a')},
        {"128 units", std::wstring(128, L'b')},
        {"5000 units", std::wstring(4999, L'c') + L"Z"},
        {"pair across units 127 and 128", std::wstring(126, L'd') + smile + L"tail"},
        {"pair ending at unit 127", std::wstring(125, L'e') + smile},
        {"pair ending at unit 128", std::wstring(126, L'f') + smile},
        {"non-Latin letters", L"Ünïcödé ελληνικά 日本語"},
    };
    db->Execute(L"CREATE TABLE t (n INT, v MEDIUMTEXT)");
    int n = 0;
    // The text goes into the SQL literal unescaped, so a new case must not contain a quote or a
    // backslash. The number n keeps the order of the cases for the two sorted queries.
    for (const auto& c : cases) db->Execute(L"INSERT INTO t VALUES (" + std::to_wstring(++n) + L", '" + c.text + L"')");

    auto scroll = Query(L"SELECT v FROM t ORDER BY n");
    auto forward = Forward(connection, L"SELECT v FROM t ORDER BY n");
    n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BSTR value = nullptr;
        // The increment turns the case's position into the row number, while the forward view
        // reaches the same row by one Fetch per pass.
        EXPECT_EQ(scroll->GetString(++n, 1, &value), S_OK);
        EXPECT_EQ(Take(value), c.text);
        VARIANT_BOOL row = VARIANT_FALSE;
        ASSERT_EQ(forward->Fetch(&row), S_OK);
        ASSERT_EQ(row, VARIANT_TRUE);
        EXPECT_EQ(forward->GetString(1, &value), S_OK);
        EXPECT_EQ(Take(value), c.text);
    }
}

TEST_F(DbResultTest, TypedValuesAndNulls) {
    db->Execute(
        L"CREATE TABLE t (n INT, s VARCHAR(10), i INT, b BIT(1), big BIGINT, g BINARY(16), d DATETIME(3))");
    db->Execute(L"INSERT INTO t VALUES (1, 'x', -42, b'1', 9007199254740993, "
                L"X'00112233445566778899AABBCCDDEEFF', '2024-02-29 13:45:30.250')");
    db->Execute(L"INSERT INTO t VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL)");
    db->Execute(L"INSERT INTO t VALUES (3, '', 0, b'0', 0, NULL, '1899-12-29 06:00:00')");
    auto r = Query(L"SELECT s, i, b, big, g, d FROM t ORDER BY n");

    LONG i = 7;
    EXPECT_EQ(r->GetLong(1, 2, &i), S_OK);
    EXPECT_EQ(i, -42);
    VARIANT_BOOL b = VARIANT_FALSE;
    EXPECT_EQ(r->GetBool(1, 3, &b), S_OK);
    EXPECT_EQ(b, VARIANT_TRUE);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would come back as a neighbouring number.
    LONGLONG big = 0;
    EXPECT_EQ(r->GetInt64(1, 4, &big), S_OK);
    EXPECT_EQ(big, 9007199254740993LL);
    SAFEARRAY* guid = nullptr;
    // The 16 bytes come back as a zero-based byte array in stored order. Nothing is swapped, as
    // the in-memory layout of a GUID structure would do with its first three fields.
    ASSERT_EQ(r->GetGuid(1, 5, &guid), S_OK);
    ASSERT_NE(guid, nullptr);
    VARTYPE vt = 0;
    LONG lower = -1, upper = -1;
    EXPECT_EQ(SafeArrayGetVartype(guid, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);
    EXPECT_EQ(SafeArrayGetLBound(guid, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(guid, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 15);
    void* bytes = nullptr;
    ASSERT_EQ(SafeArrayAccessData(guid, &bytes), S_OK);
    const unsigned char expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
    // SafeArrayAccessData locks the array and SafeArrayDestroy refuses a locked one, so the lock
    // has to be given back first.
    SafeArrayUnaccessData(guid);
    SafeArrayDestroy(guid);
    DATE date = 0;
    EXPECT_EQ(r->GetDate(1, 6, &date), S_OK);
    const double dayPart = (13 * 3600 + 45 * 60 + 30.25) / 86400.0;
    // The tolerance of 1e-9 days is about 0.09 milliseconds, tight enough to notice a lost or
    // wrong millisecond.
    EXPECT_NEAR(date, 45351 + dayPart, 1e-9);

    // NULLs: an empty text and no array succeed, every other kind is an unexpected NULL.
    BSTR s = nullptr;
    EXPECT_EQ(r->GetString(2, 1, &s), S_OK);
    EXPECT_EQ(Take(s), L"");
    // Outputs are seeded with non-zero values from here on, to prove that an unexpected NULL also
    // resets them.
    i = 7;
    EXPECT_EQ(r->GetLong(2, 2, &i), E_DB_UNEXPECTED_NULL);
    EXPECT_EQ(i, 0);
    b = VARIANT_TRUE;
    EXPECT_EQ(r->GetBool(2, 3, &b), E_DB_UNEXPECTED_NULL);
    EXPECT_EQ(b, VARIANT_FALSE);
    big = 7;
    EXPECT_EQ(r->GetInt64(2, 4, &big), E_DB_UNEXPECTED_NULL);
    EXPECT_EQ(big, 0);
    // A deliberately invalid pointer that must not be dereferenced or destroyed; the getter has to
    // replace it with null.
    guid = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(r->GetGuid(2, 5, &guid), S_OK);
    EXPECT_EQ(guid, nullptr);
    date = 5;
    EXPECT_EQ(r->GetDate(2, 6, &date), E_DB_UNEXPECTED_NULL);
    EXPECT_EQ(date, 0.0);

    // The variable is already false, so it is S_OK that tells a stored 0 from a NULL.
    EXPECT_EQ(r->GetBool(3, 3, &b), S_OK);
    EXPECT_EQ(b, VARIANT_FALSE);
    EXPECT_EQ(r->GetDate(3, 6, &date), S_OK);
    // 29 December 1899 is day -1 and 06:00 is a quarter of a day, added to the magnitude: -1.25,
    // not -0.75.
    EXPECT_NEAR(date, -1.25, 1e-9);  // before the epoch the time of day still counts up
}

// A getter fails both before the first Fetch and after the last row. Reaching the end is no error
// in itself: Fetch returns S_OK and reports the missing row through its flag.
TEST_F(DbResultTest, ForwardGettersNeedACurrentRow) {
    auto forward = Forward(connection, L"SELECT 'only'");
    BSTR value = nullptr;
    LONG number = 0;
    EXPECT_EQ(forward->GetString(1, &value), E_DB_ACCESS);
    EXPECT_EQ(Take(value), L"");
    VARIANT_BOOL row = VARIANT_FALSE;
    ASSERT_EQ(forward->Fetch(&row), S_OK);
    EXPECT_EQ(row, VARIANT_TRUE);
    EXPECT_EQ(forward->Fetch(&row), S_OK);
    EXPECT_EQ(row, VARIANT_FALSE);
    EXPECT_EQ(forward->GetLong(1, &number), E_DB_ACCESS);
    EXPECT_EQ(forward->Fetch(nullptr), E_POINTER);
    EXPECT_EQ(forward->MoreResults(nullptr), E_POINTER);
}

TEST_F(DbResultTest, ProceduresYieldTheirResultSetsInOrder) {
    db->Execute(L"CREATE PROCEDURE Sets0() BEGIN DECLARE x INT; SET x = 1; END");
    db->Execute(L"CREATE PROCEDURE Sets1() SELECT 'a' UNION ALL SELECT 'b'");
    db->Execute(L"CREATE PROCEDURE Sets2() BEGIN SELECT 'srv', 4000, 'vault'; SELECT 1, 2, 3 UNION ALL SELECT 4, 5, 6; END");
    db->Execute(L"CREATE PROCEDURE Sets3() BEGIN SELECT 1; SELECT 2; SELECT 3 UNION ALL SELECT 3; END");
    const struct {
        const wchar_t* sql;
        std::vector<int> rowsPerSet;
    } cases[] = {
        {L"EXEC Sets0", {0}},
        {L"EXEC Sets1", {2}},
        {L"EXEC Sets2", {1, 2}},
        {L"EXEC Sets3", {1, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.sql)));
        auto forward = Forward(connection, c.sql);
        ASSERT_TRUE(forward);
        std::vector<int> rowsPerSet;
        // The flag starts true because the first set is current without a call to MoreResults. For
        // Sets2 the passes count 1 row, then 2, and the flag then turns false.
        for (VARIANT_BOOL more = VARIANT_TRUE; more;) {
            int rows = 0;
            for (VARIANT_BOOL row = VARIANT_FALSE; SUCCEEDED(forward->Fetch(&row)) && row;) ++rows;
            rowsPerSet.push_back(rows);
            // This must be fatal: a failure that left the flag true would keep the loop running.
            ASSERT_EQ(forward->MoreResults(&more), S_OK);
        }
        EXPECT_EQ(rowsPerSet, c.rowsPerSet);
    }

    // The second set's typed values are read from the same statement.
    auto forward = Forward(connection, L"EXEC Sets2");
    VARIANT_BOOL flag = VARIANT_FALSE;
    ASSERT_EQ(forward->Fetch(&flag), S_OK);
    // The first set has one row, so this second Fetch reports its end. MoreResults then moves to
    // the set whose first row is 1, 2, 3.
    ASSERT_EQ(forward->Fetch(&flag), S_OK);
    ASSERT_EQ(forward->MoreResults(&flag), S_OK);
    ASSERT_EQ(flag, VARIANT_TRUE);
    ASSERT_EQ(forward->Fetch(&flag), S_OK);
    LONG third = 0;
    EXPECT_EQ(forward->GetLong(3, &third), S_OK);
    EXPECT_EQ(third, 3);
}

// Day 0 is 30 December 1899, so noon on 1 January 1900 is 2.5. The fraction field counts
// nanoseconds: 250999999 must be cut to 250 milliseconds, since keeping the rest would add about
// 1.2e-8 days and miss the tolerance.
TEST(OleDate, CountsDaysFromTheEndOf1899) {
    const struct {
        SQL_TIMESTAMP_STRUCT t;
        double expected;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 12, 0, 0, 0}, 2.5},
        {{2024, 2, 29, 13, 45, 30, 250999999}, 45351 + (13 * 3600 + 45 * 60 + 30.25) / 86400.0},
        {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
    };
    for (const auto& c : cases) EXPECT_NEAR(OleDateFromTimestamp(c.t), c.expected, 1e-9) << c.t.year;
}

}  // namespace

namespace {

// A result may be released after its connection was closed or destroyed, in either order:
// the close frees its statement, and the result neither reads nor frees it again.
TEST(DbResultLifetimeTest, AResultOutlivingItsConnectionFailsAndFreesNothingTwice) {
    ScratchDatabase db(L"life");
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "connection object destroyed" : "connection closed");
        CComPtr<CDbDirectAccessImpl> connection(Connect(db.name()));
        CComPtr<IDbDirectAccessResult> result;
        ASSERT_EQ(connection->Query(L"SELECT 1 UNION SELECT 2", &result), S_OK);
        CComPtr<IDbDirectAccessNoScrollResult> forward;
        // Both interfaces come from one result object, so closing the connection has to be noticed
        // through either of them.
        ASSERT_EQ(result.QueryInterface(&forward), S_OK);
        VARIANT_BOOL row = VARIANT_FALSE;
        ASSERT_EQ(forward->Fetch(&row), S_OK);
        if (destroy)
            connection.Release();
        else
            EXPECT_EQ(connection->mhDisconnect(), S_OK);
        BSTR value = nullptr;
        EXPECT_EQ(forward->GetString(1, &value), E_DB_ACCESS);
        // The call failed but may have stored a string. SysFreeString accepts null, so freeing is
        // right in both cases.
        SysFreeString(value);
        EXPECT_EQ(forward->Fetch(&row), E_DB_ACCESS);
        EXPECT_FALSE(row);
        int count = -2;
        // Counting still succeeds once the statement is gone but finds no rows, although the query
        // yielded two. Reading a value fails instead.
        EXPECT_EQ(result->GetRowCount(&count), S_OK);
        EXPECT_EQ(count, 0);
        LONG number = 0;
        EXPECT_EQ(result->GetLong(1, 1, &number), E_DB_ACCESS);
        // These releases come after the close, which is the order under test. Left to the end of
        // the scope, they would also run before the connection's own destructor.
        forward.Release();
        result.Release();
    }
}

}  // namespace
