#pragma once
// A small in-process server for the tests of the COM runtime: class TestCounter with one
// interface whose Next returns 1, 2, 3... per object. DllRegisterServer writes
//   HKCR\CLSID\{clsid} = "Test Counter" with InprocServer32 = the file (ThreadingModel
//   "Apartment") and ProgID = "Tesmira.TestCounter.1", and HKCR\Tesmira.TestCounter.1 with
//   its CLSID; DllUnregisterServer removes both and keeps HKCR\CLSID.
// Registration fails with E_ACCESSDENIED when the environment variable
// TESMIRA_TEST_REFUSE_REGISTRATION is set.
#include "platform/com/unknown.h"

inline constexpr CLSID CLSID_TestCounter = {0x6B1E0C31, 0x2F4A, 0x4C7E, {0x9D, 0x11, 0x3A, 0x52, 0x77, 0xC0, 0x1E, 0x90}};
inline constexpr IID IID_ITestCounter = {0x6B1E0C32, 0x2F4A, 0x4C7E, {0x9D, 0x11, 0x3A, 0x52, 0x77, 0xC0, 0x1E, 0x90}};

struct ITestCounter : IUnknown {
    virtual HRESULT Next(LONG* value) = 0;

protected:
    ~ITestCounter() = default;
};

template <>
struct InterfaceIid<ITestCounter> {
    static constexpr IID value = IID_ITestCounter;
};
