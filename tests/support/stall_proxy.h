#pragma once
// A TCP relay on loopback in front of a server, for tests of a peer that stops answering: while
// paused it forwards nothing in either direction and keeps every connection open, as a server
// held with SIGSTOP does, without stopping the server for the other tests that share it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StallProxy {
public:
    // Listens on 127.0.0.1 (a free port) and relays each connection to host:port.
    StallProxy(const std::string& host, int port);
    ~StallProxy();
    StallProxy(const StallProxy&) = delete;
    StallProxy& operator=(const StallProxy&) = delete;

    int port() const { return port_; }
    void Pause() { paused_ = true; }
    void Resume() { paused_ = false; }

private:
    void Accept();
    void Relay(int client, int server);

    std::string host_;
    int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> relays_;
};

}  // namespace testsupport
