#include "dbserver/reflection/as_command_reflectors.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

#include "dbserver/reflection/reflector_folder.h"
#include "dbserver/reflection/reflector_stack_files.h"
#include "dbserver/service/service_module.h"
#include "foundation/util/com_errors.h"
#include "platform/sync/system_time.h"
#include "platform/sync/wait.h"

ASCommandReflectors::ASCommandReflectors(const CString& folder, const ReflectorSettings& settings)
    : folder_(folder), settings_(settings), maxReflectors_(settings.maxReflectors) {}

ASCommandReflectors::~ASCommandReflectors() { mbStopAll(INFINITE); }

ASCommandReflectors& ASCommandReflectors::moProcessMap() {
    static ASCommandReflectors* map = new ASCommandReflectors();
    return *map;
}

std::shared_ptr<ASCommandReflector> ASCommandReflectors::moGetReflector(const CString& server, LONG port) {
    return moProcessMap().moGetOrMake(server, port);
}

bool ASCommandReflectors::mbShutdown(DWORD budgetMs) { return moProcessMap().mbStopAll(budgetMs); }

std::shared_ptr<ASCommandReflector> ASCommandReflectors::moGetOrMake(const CString& server, LONG port) {
    {
        utility::CSingleLock lock(&lock_);
        auto found = reflectors_.find(server);
        if (found != reflectors_.end()) {
            found->second->mvSetPort(port);
            return found->second;
        }
        // Checked before the folder is tidied or the server's stacks are opened, so a refused
        // server's files stay as they are.
        if (reflectors_.size() < maxReflectors_) return mpoMake(server, port);
    }
    mvRefuseAtBound(server);
}

void ASCommandReflectors::mvRefuseAtBound(const CString& server) {
    bool report;
    size_t bound;
    {
        utility::CSingleLock lock(&lock_);
        report = !boundReported_;
        boundReported_ = true;
        bound = maxReflectors_;
    }
    const int shown = static_cast<int>(std::min<size_t>(bound, INT_MAX));
    // Written outside the map's lock: the event takes the module's lock.
    if (report) {
        g_Module.LogError(L"At most %d archive servers have a command reflector at once: none is made for %s, and "
                          L"commands reflected to it are refused until one is. Commands it holds on disk wait there.",
                          shown, server);
    }
    CString text;
    text.Format(L"At most %d archive servers have a command reflector at once: none is made for %s.", shown,
                server.GetString());
    ThrowComErrorWithDescription(REFLECT_E_TOO_MANY_REFLECTORS, text.GetString());
}

std::shared_ptr<ASCommandReflector> ASCommandReflectors::mpoMake(const CString& server, LONG port) {
    CString folder = folder_;
    if (folder.GetLength() == 0) {
        HRESULT hr = GetReflectorFolder(kReflectorFolderName, folder);
        if (FAILED(hr)) ThrowComErrorWithDescription(hr, L"No folder for the command stacks of ASCommandReflectors::moGetReflector");
    }
    // No reflector of this map saves in the folder yet, so every temporary file there is left
    // from a save that a kill cut short.
    if (std::find(tidied_.begin(), tidied_.end(), folder) == tidied_.end()) {
        RemoveInterruptedSaves(folder);
        tidied_.push_back(folder);
    }
    std::shared_ptr<ASCommandReflector> made;
    try {
        made = std::make_shared<ASCommandReflector>(server, folder, settings_);
        made->mvSetPort(port);
        // After the stop a new reflector keeps what it is given on disk, for the next start.
        if (!stopped_ && !made->mbStartWorker()) made.reset();
    } catch (const std::exception&) {
        made.reset();
    } catch (const _com_error&) {
        made.reset();
    }
    // A stack set aside while the reflector was made counts too.
    BoundSetAsideFiles(folder, settings_.maxSetAsideFiles, settings_.maxSetAsideAge);
    if (!made) ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in ASCommandReflectors::moGetReflector");
    reflectors_.emplace(server, made);
    boundReported_ = false;
    return made;
}

bool ASCommandReflectors::mbStopAll(DWORD budgetMs) {
    std::vector<std::shared_ptr<ASCommandReflector>> all;
    {
        utility::CSingleLock lock(&lock_);
        stopped_ = true;
        // The copies let the joins run without the lock, so a slow worker does not block other
        // callers.
        for (const auto& [name, reflector] : reflectors_) all.push_back(reflector);
    }
    // All are signalled before the first join, so they wind down side by side within one budget.
    for (const auto& reflector : all) reflector->mvSignalStop();
    const ULONGLONG start = GetTickCount64();
    bool ended = true;
    for (const auto& reflector : all) {
        DWORD left = INFINITE;
        if (budgetMs != INFINITE) {
            ULONGLONG spent = GetTickCount64() - start;
            // With a budget of 10000 and 4000 spent, the next join gets 6000. An overspent budget
            // gives 0, as the unsigned subtraction would wrap.
            left = spent >= budgetMs ? 0 : static_cast<DWORD>(budgetMs - spent);
        }
        // The join stands left of && so that it runs even after an earlier one has failed.
        ended = reflector->mbJoinWorker(left) && ended;
    }
    return ended;
}

void ASCommandReflectors::mvSetMaxReflectors(size_t maxReflectors) {
    utility::CSingleLock lock(&lock_);
    maxReflectors_ = maxReflectors;
}

size_t ASCommandReflectors::muiCount() const {
    utility::CSingleLock lock(&lock_);
    return reflectors_.size();
}
