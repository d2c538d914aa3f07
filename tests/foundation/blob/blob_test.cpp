/*
 * Checks a growable byte buffer that has one cursor shared by reads and writes. Most tests stream
 * values in, compare the raw bytes from the start of the buffer, then set the cursor back to 0 and
 * read the values out again. Tests of damaged input load raw bytes through Fill and expect a
 * failed read to leave the cursor where it was. Because the cursor is shared, a test that forgets
 * to rewind would read from the end of what it just wrote.
 */
#include "foundation/blob/blob.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> Bytes(const Blob& blob) { return std::vector<BYTE>(blob.data, blob.data + blob.size); }

// A Blob holding `bytes` with the cursor at 0, as a user fills one from outside bytes.
void Fill(Blob& blob, const std::vector<BYTE>& bytes) {
    // mpoReserve hands back the place to write but does not count the bytes as data, so the size
    // is set by hand below. An empty vector skips the copy because a new blob returns null here,
    // and memcpy must not be given null.
    BYTE* at = blob.mpoReserve(static_cast<DWORD>(bytes.size()));
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    blob.size = static_cast<DWORD>(bytes.size());
}

// Passes only when the read throws a runtime_error with exactly this text. Another exception type
// goes through to the calling test and fails it there.
void ExpectEndOfBlob(const std::function<void()>& read) {
    try {
        read();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "End of blob");
    }
}

}  // namespace

TEST(Blob, NewBlobIsAllZeroAndReservingNothingAllocatesNothing) {
    Blob blob;
    EXPECT_EQ(blob.data, nullptr);
    EXPECT_EQ(blob.size | blob.capacity | blob.position, 0u);
    EXPECT_EQ(blob.mpoReserve(0), nullptr);
}

TEST(Blob, ValuesAreLittleEndianWithoutPadding) {
    Blob blob;
    // The fields take 2 + 4 + 8 + 8 = 22 bytes with no gap after the first one. For example -2 is
    // 0xFFFE, stored as FE FF.
    blob << int16_t{-2} << uint32_t{0x01020304} << int64_t{0x1122334455667788} << 1.0;
    std::vector<BYTE> expected = {0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};
    EXPECT_EQ(Bytes(blob), expected);
    blob.position = 0;
    int16_t a;
    uint32_t b;
    int64_t c;
    double d;
    blob >> a >> b >> c >> d;
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 0x01020304u);
    EXPECT_EQ(c, 0x1122334455667788);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(blob.position, blob.size);
}

TEST(Blob, GrowthReservesExactlyFirstThenDoublesPlusTwo) {
    Blob blob;
    BYTE ten[10] = {};
    blob.mvWrite(ten, 10);
    EXPECT_EQ(blob.capacity, 10u);
    blob.mvWrite(ten, 1);
    // One byte more than the full 10 makes the capacity 2 * 10 + 2 = 22, not 11.
    EXPECT_EQ(blob.capacity, 22u);
    EXPECT_EQ(blob.size, 11u);
}

TEST(Blob, WritingAfterMovingBackOverwritesAndKeepsTheSize) {
    Blob blob;
    blob << uint32_t{0xAAAAAAAA} << uint32_t{0xBBBBBBBB};
    blob.position = 0;
    blob << uint16_t{0x1111};
    EXPECT_EQ(blob.size, 8u);
    EXPECT_EQ(blob.position, 2u);
    EXPECT_EQ(Bytes(blob), (std::vector<BYTE>{0x11, 0x11, 0xAA, 0xAA, 0xBB, 0xBB, 0xBB, 0xBB}));
}

TEST(Blob, ShortReadRaisesEndOfBlobAndKeepsTheCursor) {
    Blob blob;
    Fill(blob, {1, 2, 3, 4, 5});
    blob.position = 2;
    uint32_t value = 0;
    ExpectEndOfBlob([&] { blob >> value; });
    EXPECT_EQ(blob.position, 2u);
    // A length that would wrap 32 bits past the end is no way around the check.
    BYTE sink[4];
    // In 32 bits, 2 + 0xFFFFFFFF wraps to 1, which is below the size of 5, so comparing that sum
    // with the size would let the read through.
    ExpectEndOfBlob([&] { blob.mvRead(sink, 0xFFFFFFFF); });
    EXPECT_EQ(blob.position, 2u);
}

TEST(Blob, WriteThatWouldPassFourGigabytesIsOutOfMemoryAndChangesNothing) {
    Blob blob;
    blob << uint32_t{7};
    blob.position = 0xFFFFFFF0;  // moved by a user far past the data
    BYTE bytes[32] = {};
    try {
        // 0xFFFFFFF0 + 32 is 0x100000010, which no longer fits in 32 bits.
        blob.mvWrite(bytes, sizeof(bytes));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Out of memory");
    }
    EXPECT_EQ(blob.size, 4u);
    EXPECT_EQ(blob.capacity, 4u);
}

TEST(Blob, CStringTravelsAsByteLengthAndUtf16) {
    struct Case {
        const wchar_t* text;
        std::vector<BYTE> bytes;
    };
    const Case cases[] = {
        {L"", {0, 0, 0, 0}},
        {L"abc", {6, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}},
        {L"\U0001F600", {4, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE}},  // a surrogate pair: two units
    };
    for (const Case& c : cases) {
        Blob blob;
        blob << CString(c.text);
        EXPECT_EQ(Bytes(blob), c.bytes) << c.text;
        blob.position = 0;
        // The old text makes the empty case meaningful: reading a zero length must clear the
        // target.
        CString back(L"old");
        blob >> back;
        EXPECT_STREQ(static_cast<LPCWSTR>(back), c.text);
        EXPECT_EQ(blob.position, blob.size);
    }
}

TEST(Blob, OddCStringLengthConsumesAllItsBytesAndKeepsWholeCharacters) {
    Blob blob;
    // Length 5 covers 'a', 'b' and the lone byte 'X'. The half character is dropped but still
    // consumed, so the next value starts at 0x2A.
    Fill(blob, {5, 0, 0, 0, 'a', 0, 'b', 0, 'X', 0x2A, 0, 0, 0});
    CString text;
    uint32_t after = 0;
    blob >> text >> after;
    EXPECT_STREQ(static_cast<LPCWSTR>(text), L"ab");
    EXPECT_EQ(after, 0x2Au);
}

TEST(Blob, StringLengthBeyondTheDataFailsBeforeAllocatingAndKeepsTheCursor) {
    Blob blob;
    // The prefix claims 0x7FFFFFFF while two bytes follow it. The cursor must return to before the
    // prefix, which also lets the second read below meet the same input.
    Fill(blob, {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0});
    _bstr_t bstr(L"kept");
    ExpectEndOfBlob([&] { blob >> bstr; });
    EXPECT_EQ(blob.position, 0u);
    EXPECT_EQ(bstr, L"kept");
    CString text(L"kept");
    ExpectEndOfBlob([&] { blob >> text; });
    EXPECT_EQ(blob.position, 0u);
    EXPECT_STREQ(static_cast<LPCWSTR>(text), L"kept");
}

TEST(Blob, BstrFormsCountCharactersNotBytes) {
    Blob blob;
    // An empty _bstr_t and a null BSTR are both written as a bare zero count.
    blob << _bstr_t(L"abc") << _bstr_t() << static_cast<BSTR>(nullptr);
    BSTR raw = SysAllocString(L"xy");
    blob << raw;
    SysFreeString(raw);
    EXPECT_EQ(Bytes(blob), (std::vector<BYTE>{3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
                                              'x', 0, 'y', 0}));
    blob.position = 0;
    _bstr_t a, b;
    blob >> a >> b;
    EXPECT_EQ(a, L"abc");
    EXPECT_EQ(b.length(), 0u);
}

TEST(Blob, VariantWritesAndReadsNothing) {
    Blob blob;
    VARIANT v;
    VariantInit(&v);
    blob << v;
    EXPECT_EQ(blob.size, 0u);
    blob >> v;
    EXPECT_EQ(blob.position, 0u);
}
