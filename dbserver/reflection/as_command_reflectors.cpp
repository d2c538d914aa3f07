#include "dbserver/reflection/as_command_reflectors.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "dbserver/reflection/reflector_folder.h"
#include "dbserver/reflection/reflector_stack_files.h"
#include "foundation/util/com_errors.h"
#include "platform/sync/system_time.h"
#include "platform/sync/wait.h"

ASCommandReflectors::ASCommandReflectors(const CString& folder, const ReflectorSettings& settings)
    : folder_(folder), settings_(settings) {}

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
    utility::CSingleLock lock(&lock_);
    auto found = reflectors_.find(server);
    if (found != reflectors_.end()) {
        found->second->mvSetPort(port);
        return found->second;
    }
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
    return made;
}

bool ASCommandReflectors::mbStopAll(DWORD budgetMs) {
    std::vector<std::shared_ptr<ASCommandReflector>> all;
    {
        utility::CSingleLock lock(&lock_);
        stopped_ = true;
        for (const auto& [name, reflector] : reflectors_) all.push_back(reflector);
    }
    for (const auto& reflector : all) reflector->mvSignalStop();
    const ULONGLONG start = GetTickCount64();
    bool ended = true;
    for (const auto& reflector : all) {
        DWORD left = INFINITE;
        if (budgetMs != INFINITE) {
            ULONGLONG spent = GetTickCount64() - start;
            left = spent >= budgetMs ? 0 : static_cast<DWORD>(budgetMs - spent);
        }
        ended = reflector->mbJoinWorker(left) && ended;
    }
    return ended;
}

size_t ASCommandReflectors::muiCount() const {
    utility::CSingleLock lock(&lock_);
    return reflectors_.size();
}
