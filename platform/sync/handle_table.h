#pragma once
// Inside of the sync layer only: the process-wide table behind the layer's HANDLEs.
// Handle values are never reused while the process runs, so a closed handle stays invalid
// instead of naming a newer object.
#include <memory>

#include "platform/core/wintypes.h"
#include "platform/sync/wait_core.h"

namespace platform::sync_detail {

// Opens a new handle on `object`; null (with ERROR_NOT_ENOUGH_MEMORY) when the table
// cannot grow.
HANDLE OpenHandle(std::shared_ptr<Waitable> object);

// The object of an open handle, or null.
std::shared_ptr<Waitable> ObjectOf(HANDLE handle);

template <class T>
std::shared_ptr<T> ObjectOfType(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(ObjectOf(handle));
}

}  // namespace platform::sync_detail
