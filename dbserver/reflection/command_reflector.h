#pragma once
// The part of a command reflector that keeps commands and runs the worker: commands queued
// from any thread go to the new-command queue ("<base>.ncmd"), the worker moves them to the
// command vector ("<base>.qcmd") and walks the vector, handing each command to mbDeliver and
// erasing it once it was delivered. A command is always in at least one of the two files; a
// stop between the two writes of a move leaves it in both, and it is then delivered twice.
//
// The worker walks at every new command and, while commands are pending, one retry interval
// after the previous walk. It catches every failure at the edge of its unit of work: a command
// that cannot be delivered stays for the next walk, one that cannot be read is moved to
// "<base>.bad" and erased, a stack that cannot be saved keeps its list in memory (reported
// once per streak of failures) and is saved again at the next wake.
//
// The worker is owned: mvStopWorker ends it (between two commands, or at once when it waits)
// and the owner joins it with mbJoinWorker before the reflector goes. The most derived class
// joins in its destructor, before its own members are gone.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "dbserver/cmdstack/persisted_cmd_stack.h"
#include "dbserver/reflection/reflector_stack_files.h"
#include "foundation/blob/blob.h"
#include "foundation/util/critical_section.h"
#include "platform/com/com_error.h"
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

// What one reflector keeps at most: its two stacks together, in commands and in bytes of their
// stored forms, and the stored form of one command. Both files of a full reflector stay far
// below the command stacks' file limit, so a stack the service wrote always loads again.
inline constexpr size_t kMaxReflectorCommands = 10000;
inline constexpr size_t kMaxReflectorBytes = size_t{64} << 20;
inline constexpr size_t kMaxReflectedCmdBytes = size_t{1} << 20;
static_assert(8 + 4 * (kMaxReflectorCommands + 1) + kMaxReflectorBytes + kMaxReflectedCmdBytes <=
              PersistedCmdStack::kMaxFileBytes);

// A stack that is full (count or bytes) refuses a command with this code.
inline constexpr HRESULT REFLECT_E_STACK_FULL = hr_of(0x80070718);  // HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)

// The most reflectors (each with its worker thread) that exist at once in one map, and so in
// the process: as many as archive servers get a connection at once. A server past it gets none
// and commands reflected to it are refused with REFLECT_E_TOO_MANY_REFLECTORS.
inline constexpr size_t kMaxCommandReflectors = 60;
inline constexpr HRESULT REFLECT_E_TOO_MANY_REFLECTORS = hr_of(0x8007009B);  // HRESULT_FROM_WIN32(ERROR_TOO_MANY_TCBS)

struct ReflectorSettings {
    DWORD retryIntervalMs = 60000;  // on the installed clock
    int ioTimeoutSeconds = 60;      // of the header's send and of each status read
    size_t maxCommands = kMaxReflectorCommands;
    size_t maxBytes = kMaxReflectorBytes;
    size_t maxCommandBytes = kMaxReflectedCmdBytes;
    // Of the reflectors of a map (see ASCommandReflectors).
    size_t maxReflectors = kMaxCommandReflectors;
    // Of the set-aside files of the folder (see reflector_stack_files.h).
    size_t maxSetAsideFiles = kMaxSetAsideFiles;
    std::chrono::seconds maxSetAsideAge = std::chrono::hours(24 * kMaxSetAsideAgeDays);
};

class CommandReflector {
public:
    virtual ~CommandReflector();
    CommandReflector(const CommandReflector&) = delete;
    CommandReflector& operator=(const CommandReflector&) = delete;

    // Appends the command to the new-command queue (which rewrites its file) and wakes the
    // worker. Any thread. A failed save raises its _com_error and the command is not queued:
    // it is taken out of the list in memory again, and the file keeps the list without it.
    // A command over the size bound is refused with E_INVALIDARG, and one that the reflector
    // has no room for (its bounds in count or bytes) with REFLECT_E_STACK_FULL; what was
    // queued before stays.
    void mvAddCommand(std::shared_ptr<Blob> command);

    // The same, but the worker leaves the command (and those queued after it) in the queue
    // until mvReleaseCommand, so that a caller queuing one command for several reflectors
    // can still take it back with mbTakeBackCommand when another reflector refuses it.
    void mvAddHeldCommand(const std::shared_ptr<Blob>& command);
    void mvReleaseCommand(const std::shared_ptr<Blob>& command);
    // Removes a held command from the queue and its file. False when the file could not be
    // rewritten without it (reported as an error event): the list in memory has dropped it
    // and the worker saves the file again at its next wake and when it stops.
    bool mbTakeBackCommand(const std::shared_ptr<Blob>& command);

    // Starts the worker; call once, when the reflector is complete. False when no thread
    // could be started.
    bool mbStartWorker();
    // Asks the worker to end: it leaves its wait at once and a walk before the next command.
    // Any thread; may be called more than once.
    virtual void mvSignalStop();
    // Waits up to `ms` for the worker (after mvSignalStop); true when it has ended or never ran.
    bool mbJoinWorker(DWORD ms);

    const CString& moFileBase() const { return base_; }
    const CString& moFolder() const { return folder_; }

protected:
    // Opens the two stacks "<folder>/<base>.qcmd" and ".ncmd" (see reflector_stack_files.h);
    // raises the _com_error of a stack that can neither be loaded nor set aside.
    CommandReflector(const CString& folder, const CString& base, const ReflectorSettings& settings);

    // Run once by the worker when it starts.
    virtual void mvOnStart() {}
    // Delivers one stored command; true when it was delivered and may be erased.
    virtual bool mbDeliver(const std::shared_ptr<Blob>& command) = 0;

    bool mbStopRequested() const { return stopRequested_.load(); }
    // Makes the worker walk its commands now. Any thread.
    void mvWakeWorker();
    const ReflectorSettings& moSettings() const { return settings_; }
    // Moves a command that cannot be read to "<base>.bad"; true when it is there and may be
    // erased from the vector.
    bool mbSetAsideUnreadable(const Blob& command, const wchar_t* reason);

private:
    static unsigned mzdwThreadProc(void* reflector);
    bool mbWaitForWork();
    void mvMoveNewCommands();
    bool mbIsHeld(const Blob* command) const;  // under lock_
    void mvForget(const Blob& command);        // under lock_: out of the bounds' count
    void mvWalk();
    void mvSavePending();
    // Saves a stack whose last save failed; true when it is saved now.
    bool mbSaveAgain(PersistedCmdStack& stack);
    void mvReportSave(const _com_error* failure);

    const CString folder_;
    const CString base_;
    const ReflectorSettings settings_;
    std::unique_ptr<PersistedCmdVector> vector_;  // worker only
    std::unique_ptr<PersistedCmdQueue> queue_;    // under lock_
    utility::CCriticalSection lock_;
    HANDLE newCommandEvent_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    HANDLE thread_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    // The commands of both stacks and the bytes of their stored forms (under lock_): what the
    // bounds are checked against. A command is counted once from its queuing to its erasure.
    size_t storedCommands_ = 0;
    size_t storedBytes_ = 0;
    // Held commands of the queue (under lock_), see mvAddHeldCommand.
    std::vector<const Blob*> held_;
    // Saves that failed and are to be made again (vector: worker; queue: under lock_).
    bool vectorUnsaved_ = false;
    bool queueUnsaved_ = false;
    bool saveFailing_ = false;     // worker: a streak of failed saves has been reported
    bool badFileFailing_ = false;  // worker: a streak of failed moves to "<base>.bad" too
};
