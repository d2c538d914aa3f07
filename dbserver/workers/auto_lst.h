#pragma once
// An owning wrapper around a list of task-allocated records (Lst<FileVaultInfo*> as the
// master database hands it out). When it owns its elements, destroying it takes them off the
// tail one by one and frees each with CoTaskMemFree; the list itself goes with it in any case.
#include "foundation/errors/lst.h"
#include "platform/com/task_memory.h"

template <class L>
class AutoLst {
public:
    explicit AutoLst(bool ownsElements = true) : owns_(ownsElements) {}
    ~AutoLst() {
        if (owns_)
            while (!list_.IsEmpty()) CoTaskMemFree(list_.RemoveTail());
    }
    AutoLst(const AutoLst&) = delete;
    AutoLst& operator=(const AutoLst&) = delete;

    L& operator*() { return list_; }
    L* operator->() { return &list_; }
    L& get() { return list_; }

private:
    L list_;
    bool owns_;
};
