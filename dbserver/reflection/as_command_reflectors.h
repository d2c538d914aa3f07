#pragma once
// The map of command reflectors, one per archive server (names compare without letter case,
// so "SERVER1" and "server1" share one reflector and its files keep the spelling first asked
// for). A reflector keeps the commands queued for its archive server on disk and delivers
// them until the server acknowledges each. Entries are only added; a reflector stays until
// its map goes, which first stops and joins every worker. Before the map makes its first
// reflector in a folder it removes what interrupted saves left there, and after making one it
// keeps the folder's set-aside files within their bounds (see reflector_stack_files.h).
//
// A map holds at most ReflectorSettings::maxReflectors reflectors (kMaxCommandReflectors for
// the process's): past it no reflector and no worker is made, the request raises
// REFLECT_E_TOO_MANY_REFLECTORS, and one error event is written per streak of such refusals
// (the streak ends when a reflector is made again). Nothing on disk is touched for a refused
// server: stack files left for it by an earlier run wait until it gets a reflector.
//
// The process has one map (moGetReflector, mbShutdown), made at its first use and never
// destroyed, so a worker that outlives the stop budget never meets a freed reflector. Tests
// make maps of their own. Every call may be made from any thread.
#include <map>
#include <memory>
#include <vector>

#include "dbserver/reflection/as_command_reflector.h"
#include "dbserver/reflection/command_reflector.h"
#include "foundation/util/critical_section.h"
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

class ReflectedCmd;

// How long the end of the process waits for the reflector workers after their stop.
inline constexpr DWORD kReflectorJoinBudgetMs = 10000;

class ASCommandReflectors {
public:
    // Reflectors of this map keep their stacks in `folder` (the reflector folder when empty).
    explicit ASCommandReflectors(const CString& folder = CString(), const ReflectorSettings& settings = {});
    ~ASCommandReflectors();
    ASCommandReflectors(const ASCommandReflectors&) = delete;
    ASCommandReflectors& operator=(const ASCommandReflectors&) = delete;

    // The process's map.
    static ASCommandReflectors& moProcessMap();

    // The reflector of `server` in the process's map, made (and its worker started) when
    // missing; stores `port` in it. Raises _com_error when a new reflector cannot be made: the
    // folder's HRESULT when no reflector folder can be had, else E_OUTOFMEMORY "Out of memory
    // in ASCommandReflectors::moGetReflector", or REFLECT_E_TOO_MANY_REFLECTORS when the map
    // is at its bound; the map is then unchanged and the next request tries again.
    static std::shared_ptr<ASCommandReflector> moGetReflector(const CString& server, LONG port);
    // Stops every worker of the process's map and waits for them within `budgetMs`.
    static bool mbShutdown(DWORD budgetMs = kReflectorJoinBudgetMs);

    // moGetReflector on this map.
    std::shared_ptr<ASCommandReflector> moGetOrMake(const CString& server, LONG port);
    // Signals every worker to stop, then waits for all within `budgetMs`; true when all ended.
    // Reflectors made afterwards start no worker.
    bool mbStopAll(DWORD budgetMs);
    size_t muiCount() const;
    // Replaces the bound on the number of reflectors (tests give the process's map a small one).
    // Reflectors beyond a lowered bound stay; only new ones are refused.
    void mvSetMaxReflectors(size_t maxReflectors);

private:
    struct NoCaseLess {
        bool operator()(const CString& a, const CString& b) const { return a.CompareNoCase(b) < 0; }
    };

    // Under lock_: makes the reflector of a server that has none.
    std::shared_ptr<ASCommandReflector> mpoMake(const CString& server, LONG port);
    // Raises the refusal of a server past the bound, with its event once per streak.
    [[noreturn]] void mvRefuseAtBound(const CString& server);

    const CString folder_;
    const ReflectorSettings settings_;
    mutable utility::CCriticalSection lock_;
    std::map<CString, std::shared_ptr<ASCommandReflector>, NoCaseLess> reflectors_;
    bool stopped_ = false;
    size_t maxReflectors_;
    bool boundReported_ = false;  // a streak of requests refused at the bound has been reported
    // Folders whose interrupted saves were removed before the first reflector used them.
    std::vector<CString> tidied_;
};
