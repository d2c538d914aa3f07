#pragma once
// The lock pair of the system. A CCriticalSection is a Windows critical section embedded in
// its owner: the thread that holds it may enter it again. It is taken only through a
// CSingleLock, a local object of the block it guards: the constructor enters the section
// and the destructor leaves it, so the lock lasts to the end of the block, however the block
// is left (an exception included). There is no early unlock.
#include "platform/sync/critical_section.h"

namespace utility {

class CCriticalSection {
public:
    CCriticalSection() { InitializeCriticalSection(&section_); }
    virtual ~CCriticalSection() { DeleteCriticalSection(&section_); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

private:
    friend class CSingleLock;
    CRITICAL_SECTION section_;
};

class CSingleLock {
public:
    // `section` must not be null and must outlive the lock.
    explicit CSingleLock(CCriticalSection* section) : section_(section) {
        EnterCriticalSection(&section_->section_);
        locked_ = true;
    }
    virtual ~CSingleLock() {
        if (locked_) LeaveCriticalSection(&section_->section_);
    }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

private:
    CCriticalSection* section_;
    bool locked_ = false;
};

}  // namespace utility
