#pragma once
// The SMTP sink of one test case: tests/peers/smtp_sink.py run by /usr/bin/python3 on
// 127.0.0.1 and a free port, in a temporary folder of its own that goes with the object.
// The sink writes each message it accepts to that folder before it answers 250, so a
// message that the client saw accepted can be read at once with Mails().
//
// Every failure (the sink does not start, a message file cannot be read) throws
// std::runtime_error. One thread uses an object.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// One message as the sink received it.
struct SinkMail {
    std::string mailFrom;                 // envelope sender, "" for <>
    std::vector<std::string> recipients;  // envelope recipients that were accepted
    std::string login;                    // the AUTH login of the session, "" without one
    int peerPort = 0;                     // the client's port: the same for one SMTP connection
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values decoded
    std::string contentType;              // "text/plain", "text/html"...
    std::string charset;
    std::string transferEncoding;         // as sent, "" without the header
    std::string body;                     // the decoded text of the (first text) part, LF line ends
    std::string raw;                      // the message as it came over the wire

    // The value of the first header of that name (case-insensitive), "" without one.
    std::string Header(std::string_view name) const;
    // How many headers have that name.
    int HeaderCount(std::string_view name) const;
};

enum class SinkTls { None, StartTls, Implicit };

struct SmtpSinkOptions {
    std::vector<std::string> refuse = {};  // recipients answered 550 ("*": all)
    std::vector<std::string> defer = {};  // recipients answered 451 ("*": all)
    // When login is not empty every message needs this AUTH login and password.
    std::string login = {};
    std::string password = {};
    // With TLS the sink presents a self-signed certificate for 127.0.0.1 made for it
    // (caFile() names it, for the client to trust).
    SinkTls tls = SinkTls::None;
    // 0: a free port.
    int port = 0;
};

class SmtpSink {
public:
    // Starts the sink and returns once it accepts connections.
    explicit SmtpSink(SmtpSinkOptions options = {});
    // Stops the sink and removes its folder.
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    int port() const { return port_; }
    // The certificate file of a TLS sink, "" without TLS.
    const std::string& caFile() const { return caFile_; }

    // From the next RCPT command on, refuse (550) or defer (451) these recipients besides
    // those of the options; empty lists take the rule back.
    void SetRules(const std::vector<std::string>& refuse, const std::vector<std::string>& defer);

    // The messages received so far, in order of arrival.
    std::vector<SinkMail> Mails() const;

    // Stops the sink (SIGTERM, then waits for it); its port then refuses connections.
    // Nothing happens when it has stopped already.
    void Stop();
    // Starts it again on the same port, with the same folder and rules.
    void Restart();

private:
    void Start();

    SmtpSinkOptions options_;
    std::string dir_;
    std::string caFile_;
    std::string keyFile_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
