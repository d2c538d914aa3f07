/*
 * Checks byte vectors and the clearing of variants. Both tests follow ownership: an array in use
 * refuses to be destroyed, whether directly or through the variant that holds it, and can be freed
 * once its lock is given back.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(SafeArray, ByteVectorBoundsDataAndLocks) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, 16);
    ASSERT_NE(a, nullptr);
    LONG lo = -1, hi = -1;
    EXPECT_EQ(SafeArrayGetLBound(a, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a, 1, &hi), S_OK);
    EXPECT_EQ(lo, 0);
    // The upper bound is inclusive: lower bound 0 plus 16 elements minus 1.
    EXPECT_EQ(hi, 15);
    EXPECT_EQ(SafeArrayGetUBound(a, 2, &hi), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
    EXPECT_EQ(static_cast<unsigned char*>(data)[15], 0);  // zero-filled
    std::memset(data, 0xAB, 16);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);  // still in use
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    // The single lock is already gone, so one more unlock is an error and does not drive the count
    // below zero.
    EXPECT_EQ(SafeArrayUnaccessData(a), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
    // An empty vector is valid, and 0 + 0 - 1 gives -1.
    EXPECT_EQ(hi, -1);
    SafeArrayDestroy(empty);
    EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);
}

TEST(Variant, ClearFreesWhatItHolds) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_BSTR;
    // The variant now owns the string, so the test does not free it.
    v.bstrVal = SysAllocString(L"owned");
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);  // nothing freed, nothing lost
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    SafeArrayUnaccessData(v.parray);
    EXPECT_EQ(VariantClear(&v), S_OK);

    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    EXPECT_EQ(VariantClear(&v), S_OK);
    v.vt = 0x7777;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}
