// The test archive server as a program, for the demo and for tests that run the service as a
// process:
//     test_archive_server FOLDER [PORT]
// listens on 127.0.0.1 at PORT (a free port when missing or 0), writes the port it took to
// FOLDER/port, and serves the archive-server link through FOLDER as LinkExchange describes
// (control file, commands/, served/, replies/, vaults/), appends every notification it gets
// to FOLDER/notifications as NotificationExchange describes, and takes every other header for a
// reflected command, recorded and answered as ReflectionExchange describes (reflection,
// reflected/); while FOLDER/refuse exists connects are refused. It ends on SIGTERM or SIGINT, and by
// itself once the process that started it is gone.
// Further exchanges of the protocol are added to the peer below, next to the link's, each from
// a file of its own (see archive_server_peer.h).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/peers/archive_server/notification_exchange.h"
#include "tests/peers/archive_server/reflection_exchange.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FOLDER [PORT]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const long port = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "%s: not a port: %s\n", argv[0], argv[2]);
        return 2;
    }
    std::filesystem::create_directories(folder);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    const pid_t parent = getppid();

    testpeers::ArchiveServerPeer peer(false, static_cast<uint16_t>(port));
    if (peer.Port() == 0 || (port != 0 && peer.Port() != port)) {
        std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%ld\n", argv[0], port);
        return 1;
    }
    peer.AddExchange(std::make_shared<testpeers::LinkExchange>(folder.string()));
    peer.AddExchange(std::make_shared<testpeers::NotificationExchange>(folder.string()));
    // Every other header is a reflected command (reflection_exchange.h), so it comes last.
    peer.AddExchange(std::make_shared<testpeers::ReflectionExchange>(folder.string()));
    {
        std::ofstream out(folder / ".port.tmp", std::ios::trunc);
        out << peer.Port() << "\n";
    }
    std::filesystem::rename(folder / ".port.tmp", folder / "port");

    bool away = false;
    while (!stopRequested && getppid() == parent) {
        // A file "refuse" in the folder makes the server go away (connects are refused) until
        // it is removed.
        const bool refuse = std::filesystem::exists(folder / "refuse");
        if (refuse && !away) peer.GoAway();
        if (!refuse && away && !peer.ComeBack()) std::fprintf(stderr, "%s: cannot listen again\n", argv[0]);
        away = refuse;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
