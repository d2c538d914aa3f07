/*
 * Keeps a count and a threading model for each thread, and one process-wide flag for the security
 * call, and answers the COM start-up calls from these alone.
 */
#include "platform/com/apartment.h"

#include <atomic>

namespace {

struct ThreadApartment {
    unsigned count = 0;
    bool singleThreaded = false;
};
thread_local ThreadApartment tApartment;

std::atomic<bool> gSecurityInitialised{false};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    bool single = (coInit & COINIT_APARTMENTTHREADED) != 0;
    ThreadApartment& a = tApartment;
    if (a.count == 0) {
        a.count = 1;
        a.singleThreaded = single;
        return S_OK;
    }
    // The model is compared only while the count is above zero, so a thread that has undone all
    // its initialisations may choose the other one.
    if (a.singleThreaded != single) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    if (tApartment.count > 0) --tApartment.count;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
    if (tApartment.count == 0) return CO_E_NOTINITIALIZED;
    // The atomic exchange lets exactly one caller see false, even when several threads call at
    // once.
    return gSecurityInitialised.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

namespace platform {

bool IsComInitialized() { return tApartment.count > 0; }

}  // namespace platform
