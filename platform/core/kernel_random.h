#pragma once
// Bytes from the kernel's random source (getrandom), for keys, nonces, GUIDs and unique names.
// Safe from any thread.
#include <cstddef>

namespace platform {

// Fills `out` with `size` random bytes; false when the source fails (never a weaker fallback).
bool KernelRandom(void* out, size_t size);

}  // namespace platform
