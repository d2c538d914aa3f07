// The administrator's tool for the private-data store:
//   secret set NAME      stores the value read from standard input (without echo on a terminal;
//                        one trailing newline is dropped)
//   secret delete NAME   deletes the secret
// Exit code 0 on success, 1 on any failure. It never prints a value.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"
#include "platform/core/wiping_string.h"
#include "platform/secrets/lsa.h"
#include "platform/secrets/secret_cipher.h"

namespace {

// More than any value the store takes (32,766 UTF-16 units, at most 4 UTF-8 bytes per 2 units).
constexpr size_t kMaxInputBytes = 256 * 1024;

int Fail(const char* message) {
    std::fprintf(stderr, "secret: %s\n", message);
    return 1;
}

int Usage() {
    std::fputs("usage: secret set NAME    (the value is read from standard input)\n"
               "       secret delete NAME\n",
               stderr);
    return 1;
}

int FailStatus(NTSTATUS status) {
    switch (status) {
        case STATUS_OBJECT_NAME_INVALID:
            return Fail("invalid secret name: use a GUID, or letters, digits, '.', '_' and '-' not beginning with '.'");
        case STATUS_OBJECT_NAME_NOT_FOUND: return Fail("no secret by that name");
        case STATUS_ACCESS_DENIED: return Fail("access denied to the secrets folder");
        case STATUS_INTERNAL_DB_CORRUPTION: return Fail("the secret store is damaged");
        case STATUS_INVALID_PARAMETER: return Fail("the value is too long");
        case STATUS_DISK_FULL: return Fail("the disk is full");
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "failed with status 0x%08X", static_cast<unsigned>(status));
            return Fail(text);
        }
    }
}

// Echo is turned back on however the tool ends while it reads from a terminal.
termios g_savedTerminal;
volatile sig_atomic_t g_echoOff = 0;

void RestoreEcho() {
    if (g_echoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_echoOff = 0;
    }
}

void OnSignal(int sig) {
    RestoreEcho();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The value's bytes: one line from a terminal (typed without echo), else all of standard input.
bool ReadValue(platform::WipingString* value) {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    if (terminal) {
        if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return false;
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) std::signal(sig, OnSignal);
        std::fputs("Value: ", stderr);
        std::fflush(stderr);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
        g_echoOff = 1;
    }
    value->reserve(4096);
    bool ok = true;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || value->size() + static_cast<size_t>(n) > kMaxInputBytes) {
            ok = false;
            break;
        }
        if (n == 0) break;
        value->append(buffer, static_cast<size_t>(n));
        if (terminal && value->back() == '\n') break;
    }
    platform::secrets::Wipe(buffer, sizeof buffer);
    if (terminal) {
        RestoreEcho();
        std::fputs("\n", stderr);
    }
    if (!ok) return false;
    if (!value->empty() && value->back() == '\n') {
        value->pop_back();
        if (!value->empty() && value->back() == '\r') value->pop_back();
    }
    return true;
}

struct Policy {
    LSA_HANDLE handle = nullptr;
    ~Policy() {
        if (handle) LsaClose(handle);
    }
};

int Run(const std::string& verb, const std::wstring& name) {
    LSA_UNICODE_STRING key{static_cast<USHORT>(platform::LsaStringByteLength(name)),
                           static_cast<USHORT>(platform::LsaStringByteLength(name) + 2),
                           const_cast<wchar_t*>(name.c_str())};
    LSA_OBJECT_ATTRIBUTES attributes{};
    Policy policy;
    if (NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_SECRET, &policy.handle);
        !NT_SUCCESS(status))
        return FailStatus(status);
    if (verb == "delete") {
        NTSTATUS status = LsaStorePrivateData(policy.handle, &key, nullptr);
        return NT_SUCCESS(status) ? 0 : FailStatus(status);
    }

    // Every form of the value wipes itself however the tool goes on; the converted forms are
    // made at their final size, so none leaves a copy in a buffer it outgrew.
    platform::WipingString bytes;
    if (!ReadValue(&bytes)) return Fail("cannot read the value from standard input, or it is too long");
    std::wstring value = platform::FromUtf8(bytes);
    platform::WipeOnExit wipeValue(value);
    // A byte sequence that is not UTF-8 would be stored changed; refuse it instead.
    std::string check = platform::ToUtf8(value);
    platform::WipeOnExit wipeCheck(check);
    const bool valid = std::string_view(check) == std::string_view(bytes);
    bytes.Wipe();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    size_t length = platform::LsaStringByteLength(value);
    if (valid && length <= 65532) {
        LSA_UNICODE_STRING data{static_cast<USHORT>(length), static_cast<USHORT>(length + 2), value.data()};
        status = LsaStorePrivateData(policy.handle, &key, &data);
    }
    if (!valid) return Fail("the value is not valid UTF-8");
    return NT_SUCCESS(status) ? 0 : FailStatus(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Usage();
    std::string verb = argv[1];
    if (verb != "set" && verb != "delete") return Usage();
    std::wstring name = platform::FromUtf8(argv[2]);
    // Checked before anything is read, so a mistyped name costs no typing.
    if (!platform::IsValidSecretName(name)) return FailStatus(STATUS_OBJECT_NAME_INVALID);
    return Run(verb, name);
}
