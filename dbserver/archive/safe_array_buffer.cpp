/*
 * Copies command bytes between SAFEARRAYs and plain buffers; SafeArrayToBuffer counts the elements
 * itself, so a buffer that is too small is refused before any copying.
 */
#include "dbserver/archive/safe_array_buffer.h"

#include <cstring>

#include "platform/com/com_error.h"

namespace {
constexpr HRESULT kMoreData = hr_of(0x800700EA);
}

// Bounds are inclusive: 0 to 4 gives 5, and an empty array's 0 to -1 gives 0. The 64-bit
// subtraction keeps wide bounds from overflowing LONG.
HRESULT SafeArrayByteCount(SAFEARRAY* array, DWORD* count) {
    LONG lower = 0, upper = 0;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, 1, &upper);
    if (FAILED(hr)) return hr;
    *count = static_cast<DWORD>(static_cast<int64_t>(upper) - lower + 1);
    return S_OK;
}

HRESULT SafeArrayToBuffer(SAFEARRAY* array, BYTE* buffer, DWORD capacity) {
    DWORD count = 0;
    HRESULT hr = SafeArrayByteCount(array, &count);
    if (FAILED(hr)) return hr;
    if (capacity < count) return kMoreData;
    void* data = nullptr;
    hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) return hr;
    if (count > 0) std::memcpy(buffer, data, count);
    return SafeArrayUnaccessData(array);
}

HRESULT BufferToSafeArray(const BYTE* bytes, DWORD count, SAFEARRAY** array) {
    *array = nullptr;
    SAFEARRAY* made = SafeArrayCreateVector(VT_UI1, 0, count);
    if (!made) _com_issue_error(E_OUTOFMEMORY);
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(made, &data);
    if (FAILED(hr)) {
        // The caller's pointer is still null here, so nobody else could free the array.
        SafeArrayDestroy(made);
        return hr;
    }
    if (count > 0) std::memcpy(data, bytes, count);
    // Unlocks the array before handing it over, since SafeArrayDestroy refuses a locked one.
    SafeArrayUnaccessData(made);
    *array = made;
    return S_OK;
}
