// Sends 1,000 mails through the service's batch send to an SMTP sink on loopback, then the
// same 1,000 mails with one run of curl to the same sink, and prints both times and their
// ratio. Run by scripts/bench-mail; a measurement, not a test.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dbserver/mailsender/mail_batch_send.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "suite/mailplugin/mail_plugin.h"
#include "tests/support/com_servers.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace {

constexpr int kMails = 1000;
constexpr int kRounds = 5;
constexpr char kSender[] = "VELTRANO_VLT@noreply";

using Clock = std::chrono::steady_clock;

std::string Recipient(int i) { return "user" + std::to_string(i) + "@example.org"; }
std::string Subject(int i) { return "Document released: contract " + std::to_string(i); }
std::string Body(int i) {
    return "The document \"Contract " + std::to_string(i) + "\" was released.\nVersion 3 is now the current one.";
}

std::vector<NotificationMail> Batch() {
    std::vector<NotificationMail> mails(kMails);
    for (int i = 0; i < kMails; ++i) {
        mails[i].recipients = platform::FromUtf8(Recipient(i)).c_str();
        mails[i].subject = platform::FromUtf8(Subject(i)).c_str();
        mails[i].body = platform::FromUtf8(Body(i)).c_str();
    }
    return mails;
}

// The same mail as a message file for curl: the headers the plug-in writes, the body as
// quoted-printable UTF-8 text with CR LF line ends.
std::string MessageText(int i) {
    std::string body = Body(i);
    std::string crlf;
    for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return "Date: Mon, 05 Aug 2024 10:00:00 +0000\r\nMessage-ID: <bench." + std::to_string(i) +
           "@noreply>\r\nFrom: VELTRANO VLT MailService <" + kSender + ">\r\nTo: " + Recipient(i) +
           "\r\nSubject: " + Subject(i) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
           crlf + "\r\n";
}

// One curl configuration that sends every mail, one after the other on one connection.
std::string WriteCurlConfig(const std::string& folder, int port) {
    const std::string path = folder + "/curl.cfg";
    std::ofstream config(path);
    for (int i = 0; i < kMails; ++i) {
        const std::string message = folder + "/mail" + std::to_string(i) + ".eml";
        std::ofstream(message, std::ios::binary) << MessageText(i);
        if (i > 0) config << "next\n";
        config << "url = \"smtp://127.0.0.1:" << port << "\"\n"
               << "mail-from = \"" << kSender << "\"\n"
               << "mail-rcpt = \"" << Recipient(i) << "\"\n"
               << "upload-file = \"" << message << "\"\n"
               << "silent\nshow-error\n";
    }
    return path;
}

int RunCurl(const std::string& config) {
    const char* argv[] = {"curl", "-K", config.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetSmtp(int port) {
    const std::string host = platform::ToUtf16LE(L"127.0.0.1") + std::string(2, '\0');
    SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, L"Server", REG_SZ, host.data(),
                static_cast<DWORD>(host.size()));
    DWORD value = static_cast<DWORD>(port);
    SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, L"Port", REG_DWORD, &value, sizeof value);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    testsupport::TempRoot root;
    testsupport::RegisteredServers servers({testsupport::MailPluginServerFile()});
    testsupport::SmtpSink sink;
    SetSmtp(sink.port());
    const std::string config = WriteCurlConfig(root.path(), sink.port());

    std::vector<double> ratios;
    size_t expected = 0;
    for (int round = 1; round <= kRounds; ++round) {
        // Each side goes first in every other round, so that neither always meets the sink
        // with more files in its folder or the machine in another state.
        Clock::duration service{}, curl{};
        int curlStatus = 0;
        auto sendWithService = [&] {
            std::vector<NotificationMail> mails = Batch();
            MailSettings settings;
            settings.AllowedNotificationsTime = 3600;
            const Clock::time_point start = Clock::now();
            SendMailBatch(mails, L"BenchVault", settings, L"server", L"user", L"");
            service = Clock::now() - start;
        };
        auto sendWithCurl = [&] {
            const Clock::time_point start = Clock::now();
            curlStatus = RunCurl(config);
            curl = Clock::now() - start;
        };
        if (round % 2) {
            sendWithService();
            sendWithCurl();
        } else {
            sendWithCurl();
            sendWithService();
        }
        expected += 2 * kMails;
        const size_t received = sink.Mails().size();
        if (received != expected || curlStatus != 0) {
            std::fprintf(stderr, "bench-mail: round %d: the sink holds %zu mails, expected %zu; curl ended with %d\n",
                         round, received, expected, curlStatus);
            return 1;
        }
        const double ratio = Seconds(service) / Seconds(curl);
        ratios.push_back(ratio);
        std::printf("round %d: service sender %.3f s, curl %.3f s, ratio %.2f\n", round, Seconds(service),
                    Seconds(curl), ratio);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio (service sender / curl) for %d mails: %.2f\n", kMails, ratios[ratios.size() / 2]);
    return 0;
}
