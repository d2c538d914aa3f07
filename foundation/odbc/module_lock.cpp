/*
 * Holds the module in one atomic pointer, loaded once per call so test and use see the same value.
 */
#include "foundation/odbc/module_lock.h"

#include <atomic>

namespace {
std::atomic<IModuleLock*> g_module{nullptr};
}

void SetModuleLock(IModuleLock* module) { g_module.store(module); }

void LockModule() {
    if (IModuleLock* module = g_module.load()) module->Lock();
}

void UnlockModule() {
    if (IModuleLock* module = g_module.load()) module->Unlock();
}
