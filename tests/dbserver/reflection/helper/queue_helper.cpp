// A process that queues reflected commands until it is killed, for the reflector kill test:
//     reflector_queue_helper FOLDER PORT ROUND
// keeps its stacks in FOLDER, reflects to the archive server at 127.0.0.1:PORT, and queues the
// delete commands of files ROUND * 1000000 + 1, + 2, ...; once the queuing of command i has
// returned it writes i (int32, native order) to its standard output. It never ends by itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/reflection/reflected_cmd.h"
#include "dbserver/service/service_module.h"
#include "platform/core/utf16.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FOLDER PORT ROUND\n", argv[0]);
        return 2;
    }
    const CString folder(platform::FromUtf8(argv[1]).c_str());
    const LONG port = std::atol(argv[2]);
    const int32_t round = std::atoi(argv[3]);
    g_Module.Init();
    ReflectorSettings timings;
    timings.retryIntervalMs = 50;
    ASCommandReflectors map(folder, timings);
    auto reflector = map.moGetOrMake(L"127.0.0.1", port);
    for (int32_t i = 1;; ++i) {
        auto command = std::make_shared<ReflectedCmd>();
        command->mvSetDelete(L"vault", round * 1000000 + i, 0);
        reflector->mvReflectCommand(command);
        if (write(STDOUT_FILENO, &i, sizeof(i)) != sizeof(i)) return 4;
    }
}
