#include "dbserver/reflection/command_reflector.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "dbserver/reflection/reflector_folder.h"
#include "dbserver/reflection/reflector_stack_files.h"
#include "dbserver/service/service_module.h"
#include "foundation/util/com_errors.h"
#include "platform/sync/event.h"
#include "platform/sync/system_time.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

CommandReflector::CommandReflector(const CString& folder, const CString& base, const ReflectorSettings& settings)
    : folder_(folder), base_(base), settings_(settings) {
    const CString stem = AppendPathComponent(folder_, base_);
    vector_ = OpenCommandStack<PersistedCmdVector>(stem + L".qcmd");
    queue_ = OpenCommandStack<PersistedCmdQueue>(stem + L".ncmd");
    // A command that a crash left in both files counts twice until it is delivered.
    auto count = [this](const PersistedCmdStack& stack) {
        storedCommands_ += stack.muiCount();
        for (const auto& entry : stack) storedBytes_ += entry->size;
    };
    count(*vector_);
    count(*queue_);
    // An event that cannot be made stays null: the worker's wait then fails and the worker ends.
    newCommandEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CommandReflector::~CommandReflector() {
    CommandReflector::mvSignalStop();
    mbJoinWorker(INFINITE);
    if (thread_) CloseHandle(thread_);
    if (newCommandEvent_) CloseHandle(newCommandEvent_);
    if (stopEvent_) CloseHandle(stopEvent_);
}

void CommandReflector::mvAddCommand(std::shared_ptr<Blob> command) {
    mvAddHeldCommand(command);
    mvReleaseCommand(command);
}

void CommandReflector::mvAddHeldCommand(const std::shared_ptr<Blob>& command) {
    const size_t size = command->size;
    if (size > settings_.maxCommandBytes)
        ThrowComErrorWithDescription(E_INVALIDARG, L"The reflected command is too large to be queued.");
    utility::CSingleLock lock(&lock_);
    const size_t bytesLeft = settings_.maxBytes - std::min(storedBytes_, settings_.maxBytes);
    if (storedCommands_ >= settings_.maxCommands || size > bytesLeft) {
        CString text;
        text.Format(L"The command stack %s is full: it takes no more commands until the archive server has taken "
                    L"some of those it holds.",
                    base_.GetString());
        ThrowComErrorWithDescription(REFLECT_E_STACK_FULL, text.GetString());
    }
    held_.reserve(held_.size() + 1);
    try {
        queue_->mvPushBack(command);
    } catch (const _com_error&) {
        // A command that is not on disk is not queued at all: taken out of memory again, and
        // the file written once more with the list as it was, in case the failed save got as far
        // as replacing it. When that fails too, the worker saves the list later.
        try {
            queue_->mvPopBack();
        } catch (const _com_error&) {
            queueUnsaved_ = true;
        }
        throw;
    }
    held_.push_back(command.get());
    ++storedCommands_;
    storedBytes_ += size;
}

void CommandReflector::mvReleaseCommand(const std::shared_ptr<Blob>& command) {
    {
        utility::CSingleLock lock(&lock_);
        held_.erase(std::remove(held_.begin(), held_.end(), command.get()), held_.end());
    }
    SetEvent(newCommandEvent_);
}

bool CommandReflector::mbTakeBackCommand(const std::shared_ptr<Blob>& command) {
    utility::CSingleLock lock(&lock_);
    held_.erase(std::remove(held_.begin(), held_.end(), command.get()), held_.end());
    // A held command is never moved, so it is still in the queue.
    auto position = std::find(queue_->begin(), queue_->end(), command);
    if (position == queue_->end()) return true;
    mvForget(*command);
    try {
        queue_->moErase(position);
    } catch (const _com_error& error) {
        queueUnsaved_ = true;
        _bstr_t description = error.Description();
        g_Module.LogError(L"A reflected command that was refused could not be taken out of the command stack %s of "
                          L"folder %s (%s, 0x%08X). It is not delivered, and the stack is saved without it later.",
                          base_, folder_, static_cast<const wchar_t*>(description),
                          static_cast<uint32_t>(error.Error()));
        return false;
    }
    return true;
}

void CommandReflector::mvForget(const Blob& command) {
    storedCommands_ -= std::min<size_t>(storedCommands_, 1);
    storedBytes_ -= std::min<size_t>(storedBytes_, command.size);
}

bool CommandReflector::mbIsHeld(const Blob* command) const {
    return std::find(held_.begin(), held_.end(), command) != held_.end();
}

void CommandReflector::mvWakeWorker() {
    if (newCommandEvent_) SetEvent(newCommandEvent_);
}

bool CommandReflector::mbStartWorker() {
    if (thread_) return true;
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CommandReflector::mzdwThreadProc, this, 0, nullptr));
    return thread_ != nullptr;
}

void CommandReflector::mvSignalStop() {
    stopRequested_ = true;
    if (stopEvent_) SetEvent(stopEvent_);
}

bool CommandReflector::mbJoinWorker(DWORD ms) {
    if (!thread_) return true;
    return WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0;
}

unsigned CommandReflector::mzdwThreadProc(void* parameter) {
    auto* self = static_cast<CommandReflector*>(parameter);
    try {
        self->mvOnStart();
    } catch (...) {
        // Without its stop call the worker still ends when the owner stops and joins it.
    }
    self->mvMoveNewCommands();
    while (self->mbWaitForWork()) self->mvWalk();
    // What a failed save left unwritten gets one more try before the process ends.
    self->mvSavePending();
    return 0;
}

bool CommandReflector::mbWaitForWork() {
    for (;;) {
        if (stopRequested_) return false;
        mvSavePending();
        bool queueHolds;
        {
            utility::CSingleLock lock(&lock_);
            queueHolds = !queue_->mbEmpty() || queueUnsaved_;
        }
        // Commands that a failed save left behind are taken up again one interval later.
        const bool pending = !vector_->mbEmpty() || vectorUnsaved_ || queueHolds;
        const DWORD timeout = pending ? settings_.retryIntervalMs : INFINITE;
        const HANDLE handles[] = {newCommandEvent_, stopEvent_};
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, timeout);
        if (woke == WAIT_OBJECT_0) {
            ResetEvent(newCommandEvent_);
            mvMoveNewCommands();
            return true;
        }
        if (woke == WAIT_OBJECT_0 + 1) return false;
        if (woke == WAIT_TIMEOUT) {
            mvMoveNewCommands();  // those a failed move or a failed queuing left in the queue
            if (!vector_->mbEmpty()) return true;
            continue;
        }
        if (!newCommandEvent_ || !stopEvent_) return false;
        Sleep(1000);  // a wait that fails again is tried after a pause, never in a busy loop
    }
}

void CommandReflector::mvMoveNewCommands() {
    utility::CSingleLock lock(&lock_);
    // A held command keeps its place, and the ones behind it wait with it.
    while (!queue_->mbEmpty() && !mbIsHeld(queue_->moFront().get())) {
        PersistedCmdQueue::Entry command = queue_->moFront();
        try {
            vector_->mvPushBack(command);
        } catch (const _com_error& error) {
            // Left in the queue alone, so that memory holds it once and the files at least once.
            try {
                vector_->mvPopBack();
            } catch (const _com_error&) {
                // Mostly the vector's file never took the command; a save that failed only at
                // its last step may have, so the file is written again later.
                vectorUnsaved_ = true;
            }
            mvReportSave(&error);
            return;
        }
        try {
            queue_->mvPopFront();
        } catch (const _com_error& error) {
            // The queue's file still holds the command; the next save of the queue drops it.
            queueUnsaved_ = true;
            mvReportSave(&error);
            continue;
        }
        mvReportSave(nullptr);
    }
}

void CommandReflector::mvWalk() {
    auto position = vector_->begin();
    while (position != vector_->end()) {
        if (stopRequested_) return;
        bool delivered = false;
        try {
            delivered = mbDeliver(*position);
        } catch (...) {
            delivered = false;  // the command stays for the next walk
        }
        if (!delivered) {
            ++position;
            continue;
        }
        const auto index = position - vector_->begin();
        {
            utility::CSingleLock lock(&lock_);
            mvForget(**position);
        }
        try {
            position = vector_->moErase(position);
            vectorUnsaved_ = false;
            mvReportSave(nullptr);
        } catch (const _com_error& error) {
            // Erased in memory, still in the file: saved again at the next wake.
            position = vector_->begin() + index;
            vectorUnsaved_ = true;
            mvReportSave(&error);
        }
    }
}

void CommandReflector::mvSavePending() {
    if (vectorUnsaved_) vectorUnsaved_ = !mbSaveAgain(*vector_);
    utility::CSingleLock lock(&lock_);
    if (queueUnsaved_) queueUnsaved_ = !mbSaveAgain(*queue_);
}

bool CommandReflector::mbSaveAgain(PersistedCmdStack& stack) {
    try {
        stack.mvSave();
    } catch (const _com_error& error) {
        mvReportSave(&error);
        return false;
    }
    mvReportSave(nullptr);
    return true;
}

void CommandReflector::mvReportSave(const _com_error* failure) {
    if (!failure) {
        saveFailing_ = false;
        return;
    }
    if (saveFailing_) return;
    saveFailing_ = true;
    _bstr_t description = failure->Description();
    g_Module.LogError(L"The command stacks %s of folder %s could not be saved (%s, 0x%08X). Their commands are kept "
                      L"in memory and saved again later.",
                      base_, folder_, static_cast<const wchar_t*>(description),
                      static_cast<uint32_t>(failure->Error()));
}

bool CommandReflector::mbSetAsideUnreadable(const Blob& command, const wchar_t* reason) {
    const CString badPath = AppendPathComponent(folder_, base_) + L".bad";
    DWORD appended = AppendToBadCommandFile(badPath, command);
    if (appended != ERROR_SUCCESS) {
        // Kept in the vector rather than lost; it is tried again at the next walk.
        if (!badFileFailing_) {
            badFileFailing_ = true;
            g_Module.LogError(L"A stored command for %s could not be read (%s) nor be moved to %s (error %u).", base_,
                              reason, badPath, appended);
        }
        return false;
    }
    badFileFailing_ = false;
    g_Module.LogError(L"A stored command for %s could not be read (%s). It was moved to %s.", base_, reason, badPath);
    return true;
}
