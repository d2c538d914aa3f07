#!/usr/bin/python3
"""An SMTP server on loopback for tests and the demo.

It listens on 127.0.0.1 (a free port unless --port is given), writes the port to --port-file
once it accepts connections, and writes every message it accepts as one JSON file
(NNNNNN.json, in order of arrival) in --mail-dir:

    {"mail_from": "...", "rcpt_tos": ["...", ...], "login": "..." or null,
     "peer_port": 12345,                      the client's port: one per SMTP connection
     "headers": [["Name", "decoded value"], ...],
     "content_type": "text/plain", "charset": "utf-8", "transfer_encoding": "quoted-printable",
     "body": "decoded text, lines ending in LF", "raw": "the message as received"}

Each file appears whole (written beside it, then renamed). Recipients can be refused (550) or
deferred (451) from the command line or, while it runs, through the --control file, a JSON
object read at every RCPT command:

    {"refuse": ["a@example.org"], "defer": ["*"]}      "*" matches every recipient

With --auth USER:PASSWORD every message needs that login (AUTH PLAIN or LOGIN). With
--tls-cert/--tls-key the server offers STARTTLS, or, with --implicit-tls, speaks TLS from the
first byte. SIGTERM or SIGINT stops it.

Run it with /usr/bin/python3: it needs Debian's python3-aiosmtpd.
"""
import argparse
import asyncio
import email.parser
import email.policy
import json
import logging
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_atomically(path, text):
    temp = path + ".part"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temp, path)


def describe(content):
    """The decoded view of one message: headers, and the body of its first text part."""
    message = email.parser.BytesParser(policy=email.policy.default).parsebytes(content)
    headers = [[name, str(value)] for name, value in message.items()]
    part = message
    if message.is_multipart():
        part = next((p for p in message.walk() if p.get_content_maintype() == "text"), None)
    body = ""
    if part is not None:
        try:
            # The wire form breaks lines with CR LF; the decoded text uses LF.
            body = part.get_content().replace("\r\n", "\n")
        except (LookupError, ValueError) as error:
            body = "<undecodable body: %s>" % error
    return {
        "headers": headers,
        "content_type": message.get_content_type(),
        "charset": part.get_content_charset() if part is not None else None,
        "transfer_encoding": part.get("Content-Transfer-Encoding") if part is not None else None,
        "body": body,
        "raw": content.decode("utf-8", errors="replace"),
    }


class Sink:
    def __init__(self, args):
        self.mail_dir = args.mail_dir
        self.control = args.control
        self.refuse = set(a.lower() for a in args.refuse)
        self.defer = set(a.lower() for a in args.defer)
        # A sink started again on the same folder goes on after the messages it has.
        self.count = max([int(n[:-5]) for n in os.listdir(self.mail_dir)
                          if n.endswith(".json") and n[:-5].isdigit()] + [0])

    def rules(self):
        refuse, defer = set(self.refuse), set(self.defer)
        if self.control and os.path.exists(self.control):
            try:
                with open(self.control, encoding="utf-8") as f:
                    data = json.load(f)
                refuse |= set(a.lower() for a in data.get("refuse", []))
                defer |= set(a.lower() for a in data.get("defer", []))
            except (OSError, ValueError) as error:
                print("smtp_sink: control file unreadable: %s" % error, file=sys.stderr)
        return refuse, defer

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        refuse, defer = self.rules()
        key = address.lower()
        if key in refuse or "*" in refuse:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if key in defer or "*" in defer:
            return "451 4.3.0 <%s>: Try again later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "login": session.auth_data.login.decode("utf-8", "replace")
            if isinstance(session.auth_data, LoginPassword) else None,
            "peer_port": session.peer[1] if session.peer else None,
        }
        record.update(describe(envelope.original_content))
        self.count += 1
        name = os.path.join(self.mail_dir, "%06d.json" % self.count)
        write_atomically(name, json.dumps(record, indent=1))
        return "250 OK: queued as %06d" % self.count


def main():
    parser = argparse.ArgumentParser(description="SMTP sink on 127.0.0.1")
    parser.add_argument("--mail-dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control")
    parser.add_argument("--refuse", action="append", default=[], metavar="ADDRESS")
    parser.add_argument("--defer", action="append", default=[], metavar="ADDRESS")
    parser.add_argument("--auth", metavar="USER:PASSWORD")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--implicit-tls", action="store_true")
    args = parser.parse_args()
    # A test login over plain text is intended here; the library's warnings about it are noise.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    os.makedirs(args.mail_dir, exist_ok=True)

    context = None
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    login = None
    if args.auth:
        user, _, password = args.auth.partition(":")
        login = (user.encode("utf-8"), password.encode("utf-8"))

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and (auth_data.login, auth_data.password) == login
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    sink = Sink(args)

    def factory():
        return SMTP(
            sink,
            hostname="smtp-sink.localhost",
            tls_context=None if args.implicit_tls else context,
            authenticator=authenticator if login else None,
            auth_required=login is not None,
            # Before STARTTLS a login is refused; with implicit TLS every session is encrypted
            # already, and without TLS a plain-text login is what the test wants.
            auth_require_tls=context is not None and not args.implicit_tls,
            enable_SMTPUTF8=True,
        )

    asyncio.run(serve(args, factory, context))


async def serve(args, factory, context):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        factory, host="127.0.0.1", port=args.port, ssl=context if args.implicit_tls else None)
    port = server.sockets[0].getsockname()[1]
    write_atomically(args.port_file, "%d\n" % port)
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    # A sink whose starter died (a crashed test, a killed script) stops by itself, so it never
    # outlives its run or holds the test runner's output open.
    parent = os.getppid()

    async def watch_parent():
        while not stop.is_set():
            if os.getppid() != parent:
                stop.set()
            await asyncio.sleep(0.5)

    watcher = asyncio.ensure_future(watch_parent())
    await stop.wait()
    watcher.cancel()
    # Sessions still open are cancelled, quietly, when asyncio.run ends.
    server.close()


if __name__ == "__main__":
    main()
