#pragma once
// Keeps a process that holds secrets (passwords, logins, keys) out of core files and away
// from debuggers: it is made non-dumpable, which also stops other users' processes from
// tracing it or reading its memory through /proc, and its core-file limit is set to 0, soft
// and hard, so no crash writes its memory to disk.
namespace platform {

// Call first thing in main. Returns 0, or the errno of the step that failed (the process
// then goes on; whatever could be set stays set).
int KeepProcessOutOfCoreDumps();

}  // namespace platform
