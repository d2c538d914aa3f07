#pragma once
// The lock count of the program's module. Every live database object holds one lock on it,
// taken when the object is made and given back when it is destroyed, so that a program that
// ends when its count falls to zero stays alive while a connection is kept.
//
// The module (the service's) implements IModuleLock and installs itself with SetModuleLock
// before it makes any database object, and removes itself (nullptr) after the last is gone.
// With no module installed, taking and giving back a lock does nothing. Any thread may take
// and give back locks; installing is done once, before other threads run.
#include "platform/core/wintypes.h"

struct IModuleLock {
    virtual LONG Lock() = 0;
    virtual LONG Unlock() = 0;

protected:
    ~IModuleLock() = default;
};

void SetModuleLock(IModuleLock* module);
void LockModule();
void UnlockModule();
