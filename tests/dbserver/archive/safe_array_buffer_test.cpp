/*
 * Checks the copying between byte buffers and one-dimensional COM byte arrays in both directions.
 * The tests cover a lower bound other than zero, a buffer that is too small, a null array, and
 * bytes that are empty or contain a zero.
 */
#include "dbserver/archive/safe_array_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "platform/com/com_error.h"

namespace {

// The caller owns the array and must destroy it.
SAFEARRAY* Array(LONG lowerBound, const std::string& bytes) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    return array;
}

TEST(SafeArrayBuffer, AnArrayIsCopiedWholeWhateverItsLowerBoundOrNotAtAllIntoTooSmallABuffer) {
    SAFEARRAY* array = Array(5, "abc");
    BYTE buffer[4] = {'x', 'x', 'x', 'x'};
    // Three bytes do not fit into two, and the call fails before writing anything: the buffer
    // still holds its four x afterwards.
    EXPECT_EQ(SafeArrayToBuffer(array, buffer, 2), hr_of(0x800700EA));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "xxxx");
    EXPECT_EQ(SafeArrayToBuffer(array, buffer, 3), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcx");
    SafeArrayDestroy(array);
    EXPECT_EQ(SafeArrayToBuffer(nullptr, buffer, 4), E_INVALIDARG);
}

TEST(SafeArrayBuffer, BytesBecomeANewArrayFromIndexZero) {
    // The length of 7 is given because the text starts with a zero byte, at which a plain literal
    // would end.
    for (const std::string& bytes : {std::string(), std::string("\x00\x01reply", 7)}) {
        SAFEARRAY* array = nullptr;
        ASSERT_EQ(BufferToSafeArray(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                    &array),
                  S_OK);
        // Both start at values the calls must replace, so an output left unwritten fails the
        // checks.
        LONG lower = -1;
        DWORD count = 99;
        SafeArrayGetLBound(array, 1, &lower);
        ASSERT_EQ(SafeArrayByteCount(array, &count), S_OK);
        EXPECT_EQ(lower, 0);
        ASSERT_EQ(count, bytes.size());
        std::string back(bytes.size(), '\0');
        EXPECT_EQ(SafeArrayToBuffer(array, reinterpret_cast<BYTE*>(back.data()), count), S_OK);
        EXPECT_EQ(back, bytes);
        SafeArrayDestroy(array);
    }
}

}  // namespace
