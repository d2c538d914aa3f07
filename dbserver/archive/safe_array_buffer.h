#pragma once
// Copies between one-dimensional VT_UI1 arrays and plain byte buffers, for the command
// requests and replies that travel over the archive-server link.
#include "platform/com/variant.h"
#include "platform/core/wintypes.h"

// Copies the array's (upper bound - lower bound + 1) bytes into `buffer`. 0x800700EA, with the
// buffer untouched, when `capacity` is smaller; the array's own failure when its bounds or
// data cannot be reached.
HRESULT SafeArrayToBuffer(SAFEARRAY* array, BYTE* buffer, DWORD capacity);
// A new array of `count` bytes from index 0 holding a copy of `bytes`, in `*array`. Raises
// _com_error(E_OUTOFMEMORY) when the array cannot be made; when its data cannot be reached the
// array is destroyed and that HRESULT returned.
HRESULT BufferToSafeArray(const BYTE* bytes, DWORD count, SAFEARRAY** array);
// The element count of a one-dimensional array (upper bound - lower bound + 1) in `*count`.
HRESULT SafeArrayByteCount(SAFEARRAY* array, DWORD* count);
