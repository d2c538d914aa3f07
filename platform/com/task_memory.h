#pragma once
// The COM task allocator: memory that one component allocates and another frees. Both calls
// are safe from any thread; CoTaskMemFree accepts null. Null from CoTaskMemAlloc means out of
// memory.
#include "platform/core/wintypes.h"

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID block);
