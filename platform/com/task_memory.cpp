#include "platform/com/task_memory.h"

#include <cstdlib>

// A zero-byte request still yields a block of its own, as on Windows.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(LPVOID block) { std::free(block); }
