#include "platform/sync/handle.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/handle_table.h"

namespace platform::sync_detail {
namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Waitable>> objects;
    // Multiples of 4 as on Windows, starting well above the small values that code
    // mistakes for handles; never 0 and never near INVALID_HANDLE_VALUE.
    uintptr_t next = 0x1000;
};

Table& TheTable() {
    // Never destroyed: detached threads may still close handles at process exit.
    static Table* table = new Table;
    return *table;
}

}  // namespace

HANDLE OpenHandle(std::shared_ptr<Waitable> object) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    try {
        const uintptr_t value = table.next;
        table.objects.emplace(value, std::move(object));
        table.next += 4;
        return reinterpret_cast<HANDLE>(value);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::shared_ptr<Waitable> ObjectOf(HANDLE handle) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

}  // namespace platform::sync_detail

BOOL CloseHandle(HANDLE handle) {
    using namespace platform::sync_detail;
    std::shared_ptr<Waitable> object;  // released after the table's lock is left
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        table.objects.erase(it);
    }
    return TRUE;
}
