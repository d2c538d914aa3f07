// A service for the tests of the service layer. Its first argument says how it behaves:
//   serve  registers its handler, reports running, writes its service arguments to
//          <root>/helper-args.txt and what it started with (its working folder, whether
//          "LanFiles/" is there, then its environment) to <root>/helper-start.txt, and on stop
//          reports stop pending and then stopped;
//   log    like serve, and also accepts the shutdown control; appends "start <name>" and
//          "control <name> <code>" lines to <root>/helper-log.txt;
//   die    reports running and then ends the process without reporting stopped;
//   plain  prints the result of connecting to the dispatcher ("connected" or the error).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/core/last_error.h"
#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/service/service.h"

namespace {

std::string gMode;
SERVICE_STATUS_HANDLE gHandle = nullptr;
std::mutex gLock;
std::condition_variable gStopped;
bool gStop = false;

void Report(DWORD state, DWORD accepted) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    SetServiceStatus(gHandle, &status);
}

std::string gName;

void Log(const std::string& line) {
    std::ofstream(platform::MachineRoot() + "/helper-log.txt", std::ios::app) << line << "\n";
}

void Handler(DWORD control) {
    if (gMode == "log") Log("control " + gName + " " + std::to_string(control));
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
    Report(SERVICE_STOP_PENDING, 0);
    std::lock_guard guard(gLock);
    gStop = true;
    gStopped.notify_all();
}

void Main(DWORD argc, LPWSTR* argv) {
    gHandle = RegisterServiceCtrlHandlerW(argv[0], Handler);
    if (!gHandle) return;
    gName = platform::ToUtf8(argv[0]);
    if (gMode == "log") Log("start " + gName);
    Report(SERVICE_RUNNING, gMode == "log" ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : SERVICE_ACCEPT_STOP);
    if (gMode == "die") _exit(3);
    {
        std::ofstream out(platform::MachineRoot() + "/helper-args.txt");
        for (DWORD i = 0; i < argc; ++i) out << platform::ToUtf8(argv[i]) << "\n";
    }
    {
        // Written aside and renamed, so that a reader never sees half of it.
        const std::string path = platform::MachineRoot() + "/helper-start.txt";
        std::ofstream out(path + ".part");
        char cwd[4096] = "";
        out << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
        out << (access("LanFiles", F_OK) == 0 ? "LanFiles here" : "no LanFiles") << "\n";
        for (char** e = environ; *e; ++e) out << *e << "\n";
        out.close();
        std::rename((path + ".part").c_str(), path.c_str());
    }
    std::unique_lock guard(gLock);
    gStopped.wait(guard, [] { return gStop; });
    Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
    gMode = argc > 1 ? argv[1] : "serve";
    wchar_t name[] = L"ignored";
    SERVICE_TABLE_ENTRYW table[] = {{name, Main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::printf("%u\n", GetLastError());
        return 2;
    }
    if (gMode == "plain") std::printf("connected\n");
    return 0;
}
