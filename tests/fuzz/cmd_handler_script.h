#pragma once
// The script of the command-handler fuzz target: the first four bytes of an input (int32
// little-endian) say how the stand-ins of the handler's outside components answer the one
// request that follows them, so that every answer path of the handler can be reached and a
// run stays deterministic. The target and the stand-in indexing server (a shared object of its
// own) both read it.
#include <cstdint>

#include "platform/com/unknown.h"

// Single bits.
enum FuzzFlag : uint32_t {
    // Indexing service.
    kIndexCreateFails = 1u << 0,   // the class object makes no administration object
    kMachineUnreachable = 1u << 1, // setting MachineName fails as for an unreachable machine
    kCatalogExists = 1u << 2,      // GetCatalogByName finds the catalog
    kServiceRunning = 1u << 3,     // IsRunning answers true
    kAliasExists = 1u << 4,        // GetScopeByAlias finds a scope
    kNullObjects = 1u << 5,        // objects are handed out as S_OK and null
    kWrongObjects = 1u << 6,       // a scope is handed out for a catalog and the other way round
    kFailNotFound = 1u << 7,       // the scripted failure is ERROR_NOT_FOUND rather than E_FAIL
    kFailSilently = 1u << 8,       // the scripted failure leaves no error info
    // Mail plug-in.
    kConnectionClassFails = 1u << 16,
    kMessageClassFails = 1u << 17,
    kMailObjectsNull = 1u << 18,   // the classes give S_OK and no object
    kConnectFails = 1u << 19,
    kSendFails = 1u << 20,
    // SQL Server account check.
    kSqlLoginFails = 1u << 21,
};

// Counters of a few bits each: `shift` and `width`.
struct FuzzField {
    unsigned shift;
    unsigned width;
};
inline constexpr FuzzField kScopeCount{9, 2};       // scopes a catalog lists (0 to 3)
inline constexpr FuzzField kIndexFailAt{11, 4};     // the n-th call on an index object fails (0: none)
inline constexpr FuzzField kLastError{22, 2};       // GetLastError: text, S_FALSE, a text with '%', failure
inline constexpr FuzzField kMessageFailAt{24, 3};   // the n-th call on the message fails (0: none)
inline constexpr FuzzField kReflectFailAt{27, 2};   // the n-th queuing for a server fails (0: none)

struct FuzzScript {
    uint32_t bits = 0;

    bool Has(FuzzFlag flag) const { return (bits & flag) != 0; }
    unsigned Field(FuzzField field) const { return (bits >> field.shift) & ((1u << field.width) - 1); }
};

// Answered by the class object of the stand-in indexing server: the script of the next request.
struct IFuzzIndexingScript : IUnknown {
    virtual HRESULT SetScript(uint32_t bits) = 0;

protected:
    ~IFuzzIndexingScript() = default;
};

// {5E0C4A1B-7D3F-4C2E-9A61-0F2B8D4C7E15}
template <>
struct InterfaceIid<IFuzzIndexingScript> {
    static constexpr IID value = {0x5E0C4A1B, 0x7D3F, 0x4C2E, {0x9A, 0x61, 0x0F, 0x2B, 0x8D, 0x4C, 0x7E, 0x15}};
};
