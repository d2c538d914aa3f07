#pragma once
// Inside of the service layer: starts a program detached from the caller.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::service_detail {

// Starts `path` with `args` (args[0] is the name the program sees) in a session of its own,
// parented to init (so the caller never has to reap it), with default signal handling, no
// descriptors of the caller, standard input on /dev/null and standard output and error
// appended to `outputPath`, `env` ("NAME=value") as its whole environment (nothing of the
// caller's) and `workingFolder` as its working folder. `beforeExec` runs in the caller once the process exists and before it runs the
// program: when it returns false the process ends without running it. Returns 0, or the
// errno of the failure (the program could not be run: ENOENT, EACCES, ENOEXEC...), with
// *pid set once the process existed.
int SpawnDetached(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& workingFolder, const std::string& outputPath,
                  const std::function<bool(pid_t)>& beforeExec, pid_t* pid);

}  // namespace platform::service_detail
