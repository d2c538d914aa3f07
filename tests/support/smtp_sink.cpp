/*
 * Runs a Python SMTP sink as a child process and exchanges data with it through files in a
 * temporary folder. Start passes the options as arguments and waits for a port file, which tells
 * that the sink listens and where. SetRules replaces the control file while the sink may be
 * running, and Mails parses the JSON records found in the mails subfolder. The folder lives as
 * long as the object, so Restart finds the same certificate, rules and mails in it.
 */
#include "tests/support/smtp_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/smtp_sink_json.h"

extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("smtp sink: cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text goes to a neighbouring .part file first, and the rename then replaces the target in one
// step, so a reader sees either the old or the new content and not half of it. The inner block
// closes the stream before the rename.
void WriteFileAtomically(const fs::path& path, const std::string& text) {
    fs::path temp = path;
    temp += ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("smtp sink: cannot write " + temp.string());
    }
    fs::rename(temp, path);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
    return out + "]";
}

// A field that is absent or not a string reads as "", so callers cannot tell those cases from an
// empty string.
std::string Text(const SinkJson& record, std::string_view name) {
    const SinkJson* v = record.Find(name);
    return v && v->kind == SinkJson::Kind::String ? v->text : std::string();
}

// Absent fields leave the defaults of SinkMail in place. Headers stay a list of pairs, which keeps
// their order and repeated names; an entry that is not a pair is skipped.
SinkMail ToMail(const SinkJson& record) {
    SinkMail mail;
    mail.mailFrom = Text(record, "mail_from");
    if (const SinkJson* list = record.Find("rcpt_tos"))
        for (const SinkJson& item : list->items) mail.recipients.push_back(item.text);
    mail.login = Text(record, "login");
    if (const SinkJson* port = record.Find("peer_port")) mail.peerPort = static_cast<int>(port->number);
    if (const SinkJson* list = record.Find("headers"))
        for (const SinkJson& pair : list->items)
            if (pair.items.size() == 2) mail.headers.emplace_back(pair.items[0].text, pair.items[1].text);
    mail.contentType = Text(record, "content_type");
    mail.charset = Text(record, "charset");
    mail.transferEncoding = Text(record, "transfer_encoding");
    mail.body = Text(record, "body");
    mail.raw = Text(record, "raw");
    return mail;
}

// Header names compare without regard to case. The sizes are compared first because string_view
// data need not end in a null, and strncasecmp must stay within both.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Runs a program to its end with its output thrown away; its exit status, or -1 when it
// could not be started.
int RunQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal handled by the test process can interrupt waitpid, in which case the wait is simply
    // repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Returns the first match. An absent header and an empty one both give "", and HeaderCount tells
// them apart.
std::string SinkMail::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (SameName(key, name)) return value;
    return {};
}

int SinkMail::HeaderCount(std::string_view name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto& h) { return SameName(h.first, name); }));
}

SmtpSink::SmtpSink(SmtpSinkOptions options) : options_(std::move(options)) {
    std::string pattern = (fs::temp_directory_path() / "smtp-sink-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so pattern holds the real folder
    // name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("smtp sink: cannot make a temporary folder");
    dir_ = pattern;
    try {
        if (options_.tls != SinkTls::None) {
            caFile_ = dir_ + "/cert.pem";
            keyFile_ = dir_ + "/key.pem";
            // The certificate is self-signed, so the same file serves the sink as its certificate
            // and a client as the CA to trust. The address is in subjectAltName because clients
            // check an IP there, and -nodes leaves the key without a passphrase that the sink
            // would have to ask for.
            int rc = RunQuietly({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                               keyFile_, "-out", caFile_});
            if (rc != 0) throw std::runtime_error("smtp sink: openssl could not make a certificate");
        }
        port_ = options_.port;
        Start();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

SmtpSink::~SmtpSink() {
    // The sink is stopped first so that it no longer writes into the folder being removed.
    Stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void SmtpSink::Start() {
    const std::string portFile = dir_ + "/port";
    std::error_code ignored;
    // A port file left by an earlier run would make the loop below report readiness before the new
    // process listens.
    fs::remove(portFile, ignored);
    std::vector<std::string> argv = {"/usr/bin/python3", TESMIRA_SMTP_SINK_SCRIPT, "--mail-dir", dir_ + "/mails",
                                     "--port-file", portFile, "--control", dir_ + "/control.json",
                                     "--port", std::to_string(port_)};
    for (const std::string& a : options_.refuse) argv.insert(argv.end(), {"--refuse", a});
    for (const std::string& a : options_.defer) argv.insert(argv.end(), {"--defer", a});
    if (!options_.login.empty()) argv.insert(argv.end(), {"--auth", options_.login + ":" + options_.password});
    // Every TLS mode gets the certificate and key; only Implicit adds the flag for TLS from the
    // first byte.
    if (options_.tls != SinkTls::None) argv.insert(argv.end(), {"--tls-cert", caFile_, "--tls-key", keyFile_});
    if (options_.tls == SinkTls::Implicit) argv.push_back("--implicit-tls");

    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        throw std::runtime_error("smtp sink: cannot start /usr/bin/python3");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        if (fs::exists(portFile)) {
            // The stored port is passed again by the next Start, so a restarted sink is asked for
            // the address its clients already use.
            port_ = std::stoi(ReadFile(portFile));
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has just reaped the child, so the pid must be forgotten before Stop could
            // signal it.
            pid_ = -1;
            throw std::runtime_error("smtp sink: the sink ended before it listened (see its output)");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            throw std::runtime_error("smtp sink: no port file after 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Asks with SIGTERM and allows 10 seconds before SIGKILL. The child is reaped on both paths, and a
// second call does nothing because the pid is then -1.
void SmtpSink::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

void SmtpSink::Restart() {
    Stop();
    Start();
}

void SmtpSink::SetRules(const std::vector<std::string>& refuse, const std::vector<std::string>& defer) {
    // Both lists are written each time, so a call replaces the earlier rules in the file; two
    // empty lists give {"refuse": [], "defer": []}.
    WriteFileAtomically(dir_ + "/control.json",
                        "{\"refuse\": " + JsonList(refuse) + ", \"defer\": " + JsonList(defer) + "}\n");
}

std::vector<SinkMail> SmtpSink::Mails() const {
    std::vector<fs::path> files;
    std::error_code error;
    // With the error code, a folder that cannot be opened, such as one not yet created, gives an
    // empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(dir_ + "/mails", error))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // Directory order is unspecified, so the file names decide the order of the mails. They
    // compare as text: 10.json would come before 9.json.
    std::sort(files.begin(), files.end());
    std::vector<SinkMail> mails;
    for (const fs::path& file : files) mails.push_back(ToMail(ParseSinkJson(ReadFile(file))));
    return mails;
}

}  // namespace testsupport
