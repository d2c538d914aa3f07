#pragma once
// A scripted archive-server link for the connection threads: every object made while a
// FakeChannels is installed reports to it and answers as its rules say. The rules and the
// records are guarded by one lock, since the objects run on the connection threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/archive/archive_server_channel_factory.h"
#include "tests/support/eventually.h"

namespace archivetest {

class FakeChannels {
public:
    // What GetCommand answers: a result code and the bytes of the command (null array when
    // `bytes` is null).
    struct Answer {
        HRESULT hr = ARCHIVELINK_E_NO_COMMAND;
        const std::string* bytes = nullptr;
    };

    FakeChannels() {
        SetArchiveServerChannelCreator([this](IArchiveServerChannel** channel) { return Create(channel); });
    }
    ~FakeChannels() { SetArchiveServerChannelCreator(nullptr); }

    // Rules; each runs on a connection thread under the lock.
    std::function<HRESULT(const std::wstring& address, int attempt)> connect = [](const std::wstring&, int) {
        return S_OK;
    };
    std::function<Answer(int call)> getCommand = [](int) { return Answer{}; };
    std::function<HRESULT(int call)> isConnected = [](int) { return S_OK; };
    std::function<void()> onCreate = [] {};

    std::vector<std::wstring> Connects() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connects_;
    }
    std::vector<std::wstring> VaultLists() {
        std::lock_guard<std::mutex> lock(mutex_);
        return vaultLists_;
    }
    std::vector<std::string> Replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }
    int Created() const { return created_; }
    int Alive() const { return alive_; }

private:
    class Channel final : public IArchiveServerChannel {
    public:
        explicit Channel(FakeChannels& owner) : owner_(owner) { ++owner_.alive_; }
        HRESULT QueryInterface(REFIID riid, void** object) override {
            if (riid != IID_IUnknown && riid != IID_IArchiveServerChannel) return E_NOINTERFACE;
            *object = this;
            AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return ++refs_; }
        ULONG Release() override {
            ULONG left = --refs_;
            if (left == 0) {
                --owner_.alive_;
                delete this;
            }
            return left;
        }
        HRESULT Connect(BSTR address, LONG) override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.connects_.push_back(address);
            return owner_.connect(address, static_cast<int>(owner_.connects_.size()));
        }
        HRESULT SetVaults(BSTR list) override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.vaultLists_.push_back(list ? list : L"");
            return S_OK;
        }
        HRESULT IsConnected() override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            return owner_.isConnected(++owner_.isConnectedCalls_);
        }
        HRESULT GetCommand(SAFEARRAY** command) override {
            *command = nullptr;
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                answer = owner_.getCommand(++owner_.commandCalls_);
            }
            // The real link waits inside; a short wait keeps the idle threads cheap.
            if (answer.hr == ARCHIVELINK_E_NO_COMMAND) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (answer.bytes) {
                *command = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(answer.bytes->size()));
                void* data = nullptr;
                SafeArrayAccessData(*command, &data);
                if (!answer.bytes->empty()) std::memcpy(data, answer.bytes->data(), answer.bytes->size());
                SafeArrayUnaccessData(*command);
            }
            return answer.hr;
        }
        HRESULT ReturnResult(SAFEARRAY* reply) override {
            void* data = nullptr;
            SafeArrayAccessData(reply, &data);
            std::string bytes(static_cast<const char*>(data), reply->rgsabound[0].cElements);
            SafeArrayUnaccessData(reply);
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.replies_.push_back(bytes);
            return S_OK;
        }

    private:
        FakeChannels& owner_;
        std::atomic<ULONG> refs_{1};
    };

    HRESULT Create(IArchiveServerChannel** channel) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            onCreate();
        }
        ++created_;
        *channel = new Channel(*this);
        return S_OK;
    }

    std::mutex mutex_;
    std::vector<std::wstring> connects_;
    std::vector<std::wstring> vaultLists_;
    std::vector<std::string> replies_;
    int commandCalls_ = 0;
    int isConnectedCalls_ = 0;
    std::atomic<int> created_{0};
    std::atomic<int> alive_{0};
};

// A request the handler refuses whatever commands it knows: version 1, command number 0.
inline const std::string kRefusedRequest("\x01\x00\x00\x00\x00\x00\x00\x00", 8);

// Whether `reply` is a failure in the reply layout: a negative HRESULT, then the message as a
// byte length and that many bytes, and no output.
inline ::testing::AssertionResult IsFailureReply(const std::string& reply) {
    if (reply.size() < 8) return ::testing::AssertionFailure() << "a reply of " << reply.size() << " bytes";
    int32_t result = 0;
    uint32_t messageBytes = 0;
    std::memcpy(&result, reply.data(), 4);
    std::memcpy(&messageBytes, reply.data() + 4, 4);
    if (result >= 0) return ::testing::AssertionFailure() << "result " << result;
    if (reply.size() != 8u + messageBytes)
        return ::testing::AssertionFailure() << reply.size() << " bytes for a message of " << messageBytes;
    return ::testing::AssertionSuccess();
}

// Polls `done` for at most `seconds` of real time.
template <class Done>
bool Eventually(Done done, int seconds = 20) {
    return testsupport::Eventually(done, std::chrono::seconds(seconds), std::chrono::milliseconds(10));
}

}  // namespace archivetest
