#!/usr/bin/env python3
"""Times TesmiraDbServer's walk over many vault databases against the mariadb client.

Usage: bench_roster.py BIN_DIR [COUNT ...]   (counts default to 100 300 1000)

For each count it makes that many vault databases (tests/fixtures/sql/vault.sql) on one
private MariaDB server, configures the service under a machine root of its own and runs it as
a plain process with its trace on. The service's times are taken from its trace, each line
stamped when it appears in the file:
  - version tests: from "Getting dbs from server" to the end of the first database list of
    the first cycle (the master database's list and every vault's version selects);
  - notification job: "Calling notification proc in all db's" to its "DONE" line.
The client runs the statements the service sends for the same work (as the server's general
log shows them), over one TCP connection with the same login, from one input file. The two never
share the server: the client waits until the service's workers (which walk the vaults after each
cycle's jobs) are done, the poll interval leaves the client's run time to end before the next
cycle, and a job that began before the server was quiet is left out (and counted).

The server's stored-program cache is sized for the vaults' procedures (four per vault; the
server's default is 256 per connection): the connector prepares every CALL, and with a cache
too small for the procedures the prepared calls pay more for reloading them than the client's
plain queries do.
BENCH_SP_CACHE=N sets another size (0 keeps the server's default).

With BENCH_GENERAL_LOG=FILE set, the server writes its general log (every statement of the
service and the client) to FILE, which is kept. BENCH_SERVICE_WRAPPER="perf record -o FILE"
(or another command and its arguments) runs the service under that command.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
FIXTURES = os.path.join(REPO, "tests", "fixtures", "sql")
MAIL_SERVICE = r"HKLM\Software\Veltrano\Applications\Stacklyn Enterprise\MailService"
SECRET_NAME = "BenchSqlLogin"
RUNS = int(os.environ.get("BENCH_RUNS", "3"))            # service starts per count: one version-test round each
JOBS_PER_RUN = 3    # notification jobs timed per start
CLIENT = shutil.which("mariadb") or shutil.which("mysql")


def run(*args, **kw):
    return subprocess.run(args, check=True, **kw)


class Server:
    def __init__(self, work):
        self.dir = os.path.join(work, "mariadb")
        run(os.path.join(REPO, "scripts", "mariadb"), "start", self.dir, stdout=subprocess.DEVNULL)
        info = {}
        with open(os.path.join(self.dir, "connection.txt")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                info[key] = value
        self.port, self.user, self.password, self.socket = info["port"], info["user"], info["password"], info["socket"]
        # The client reads the login from a file of its own, never from its command line.
        self.cnf = os.path.join(work, "client.cnf")
        with open(os.open(self.cnf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("[client]\nhost=127.0.0.1\nport=%s\nuser=%s\npassword=%s\n" % (self.port, self.user, self.password))

    def admin_command(self):
        """The client as the server's administrator, over its socket."""
        return [CLIENT, "--no-defaults", "--protocol=socket", "--socket=" + self.socket, "-u",
                os.environ.get("USER", "root"), "--batch"]

    def admin(self, sql):
        run(*self.admin_command(), input=sql.encode(), stdout=subprocess.DEVNULL)

    def client_seconds(self, sql_file):
        with open(sql_file, "rb") as f:
            start = time.monotonic()
            run(CLIENT, "--defaults-file=" + self.cnf, "--protocol=tcp", "--batch", "--skip-column-names",
                stdin=f, stdout=subprocess.DEVNULL)
            return time.monotonic() - start

    def questions(self):
        out = subprocess.run(self.admin_command() + ["--skip-column-names", "-e", "SHOW GLOBAL STATUS LIKE 'Questions'"],
                             check=True, capture_output=True).stdout
        return int(out.split()[1])

    def wait_quiet(self, deadline):
        """Waits until no other statement reaches the server for half a second (the service's
        card-list and ERP workers walk the vaults after each cycle's jobs), so that the client
        and the service never run at the same time. Returns when it became quiet."""
        last, calm = self.questions(), 0
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.questions()
            # Each probe counts two statements of its own.
            calm = calm + 1 if now - last <= 2 else 0
            last = now
            if calm >= 5:
                return time.monotonic()
        raise SystemExit("the server did not become quiet in time")

    def stop(self):
        subprocess.run([os.path.join(REPO, "scripts", "mariadb"), "stop", self.dir], stdout=subprocess.DEVNULL)


def vault_name(i):
    return "bench_vault_%04d" % i


def make_vaults(server, count, made):
    with open(os.path.join(FIXTURES, "vault.sql")) as f:
        vault_sql = f.read()
    parts = []
    for i in range(made, count):
        name = vault_name(i)
        parts.append("CREATE DATABASE `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\nUSE `%s`;\n%s\n"
                     "INSERT INTO SystemInfo (Version, PointRelease, SupportedSP) VALUES (3400, 0, '0');\n"
                     % (name, name, vault_sql))
    if parts:
        server.admin("".join(parts))
    with open(os.path.join(FIXTURES, "master.sql")) as f:
        master = f.read()
    rows = ",\n".join("('Vault %s', '%s')" % (vault_name(i), vault_name(i)) for i in range(count))
    server.admin("DROP DATABASE IF EXISTS TesmiraMasterDb;\nCREATE DATABASE TesmiraMasterDb;\nUSE TesmiraMasterDb;\n"
                 "%s\nINSERT INTO FileVaults (VaultName, DatabaseName) VALUES\n%s;\n" % (master, rows))


def statement_files(work, count):
    version = os.path.join(work, "version-%d.sql" % count)
    with open(version, "w") as f:
        f.write("USE TesmiraMasterDb;\nSELECT DatabaseName FROM FileVaults;\n")
        for i in range(count):
            f.write("USE `%s`;\nSELECT Version FROM SystemInfo;\nSELECT PointRelease, SupportedSP FROM SystemInfo;\n"
                    % vault_name(i))
    notification = os.path.join(work, "notification-%d.sql" % count)
    with open(notification, "w") as f:
        for i in range(count):
            # The procedure runs in a transaction that commits once its mails are journalled.
            f.write("SET autocommit=0;\nUSE `%s`;\nCALL GenerateNotificationMsgs(NULL);\nCOMMIT;\n"
                    "SET autocommit=1;\n" % vault_name(i))
    return version, notification


class Trace:
    """Follows the service's trace file on a thread of its own, which stamps each line when it
    appears, also while the bench waits for the client or the server."""

    def __init__(self, path):
        self.path, self.queue, self.done = path, [], False
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        fd, pending = None, b""
        while not self.done:
            if fd is None:
                try:
                    fd = os.open(self.path, os.O_RDONLY)
                except FileNotFoundError:
                    time.sleep(0.002)
                    continue
            data = os.read(fd, 1 << 20)
            if not data:
                time.sleep(0.002)
                continue
            now = time.monotonic()
            pending += data
            *whole, pending = pending.split(b"\n")
            with self.cond:
                self.queue.extend((now, line.decode("utf-8", "replace")) for line in whole)
                self.cond.notify_all()
        if fd is not None:
            os.close(fd)

    def close(self):
        self.done = True
        self.thread.join()

    def wait_for(self, text, deadline, service):
        with self.cond:
            while True:
                while self.queue:
                    stamp, line = self.queue.pop(0)
                    if text in line:
                        return stamp
                if time.monotonic() >= deadline:
                    raise SystemExit("no trace line %r in time" % text)
                if service.poll() is not None:
                    raise SystemExit("the service ended early (exit %s)" % service.returncode)
                self.cond.wait(0.05)


def configure(bin_dir, root, server, interval):
    env = dict(os.environ, TESMIRA_ROOT=root, ODBCSYSINI=server.dir, ODBCINI=os.path.join(server.dir, "odbc.ini"))
    run(os.path.join(bin_dir, "TesmiraDbServer"), "-RegServer", env=env, stdout=subprocess.DEVNULL)
    reg = os.path.join(bin_dir, "reg")
    values = [("Server", "REG_SZ", "127.0.0.1,%s" % server.port), ("SqlDialect", "REG_SZ", "MariaDB"),
              ("OdbcDriver", "REG_SZ", "MariaDB Unicode"), ("User", "REG_SZ", server.user),
              ("Password", "REG_SZ", SECRET_NAME), ("PollInterval", "REG_DWORD", str(interval)),
              ("EventPollInterval", "REG_DWORD", "86400"), ("CheckVaultsInterval", "REG_DWORD", "86400"),
              ("Log", "REG_DWORD", "1")]
    for name, kind, data in values:
        run(reg, "add", MAIL_SERVICE, "/v", name, "/t", kind, "/d", data, "/f", env=env, stdout=subprocess.DEVNULL)
    run(os.path.join(bin_dir, "secret"), "set", SECRET_NAME, input=server.password.encode(), env=env)
    return env


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def describe(ratios):
    return "median %.2f (%.2f to %.2f, %d rounds)" % (statistics.median(ratios), min(ratios), max(ratios), len(ratios))


def bench(bin_dir, work, server, count):
    version_sql, notification_sql = statement_files(work, count)
    # Long enough for the workers' walk and the client's run to end before the next cycle.
    interval = 3 + count // 40
    version_ratios, job_ratios, peaks = [], [], []
    times = {"version": [], "job": [], "client version": [], "client job": []}
    overlapped = 0
    for start in range(RUNS):
        root = os.path.join(work, "root-%d-%d" % (count, start))
        env = configure(bin_dir, root, server, interval)
        # Each side first in every other round.
        client_first = start % 2 == 1
        if client_first:
            client_version = server.client_seconds(version_sql)
        wrapper = os.environ.get("BENCH_SERVICE_WRAPPER", "").split()
        service = subprocess.Popen(wrapper + [os.path.join(bin_dir, "TesmiraDbServer")], env=env, cwd=root,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        trace = Trace(os.path.join(root, "log", "DbServerLog.txt"))
        try:
            limit = time.monotonic() + 120 + count / 10
            began = trace.wait_for("Getting dbs from server", limit, service)
            ended = trace.wait_for("***** databases *****", limit, service)
            trace.wait_for("***** databases *****", limit, service)
            service_version = ended - began
            trace.wait_for("DONE Calling status deadline proc", limit, service)
            quiet = server.wait_quiet(limit)
            if not client_first:
                client_version = server.client_seconds(version_sql)
                quiet = server.wait_quiet(limit)
            version_ratios.append(service_version / client_version)
            times["version"].append(service_version)
            times["client version"].append(client_version)
            for job in range(JOBS_PER_RUN):
                limit = time.monotonic() + 60 + interval * 2 + count / 10
                if client_first:
                    client = server.client_seconds(notification_sql)
                    quiet = time.monotonic()
                began = trace.wait_for("Calling notification proc in all db's", limit, service)
                ended = trace.wait_for("DONE Calling notification proc in all db's", limit, service)
                trace.wait_for("DONE Calling status deadline proc", limit, service)
                after = server.wait_quiet(limit)
                if not client_first:
                    client = server.client_seconds(notification_sql)
                    after = server.wait_quiet(limit)
                # A job that began before the server was quiet shared it with the client or the
                # workers: it is not counted.
                if began < quiet:
                    overlapped += 1
                else:
                    job_ratios.append((ended - began) / client)
                    times["job"].append(ended - began)
                    times["client job"].append(client)
                quiet = after
                client_first = not client_first
            peaks.append(peak_kib(service.pid))
        finally:
            service.send_signal(signal.SIGTERM)
            service.wait(timeout=60)
            trace.close()
    if not job_ratios:
        raise SystemExit("every notification job overlapped other work: a longer interval is needed")
    if overlapped:
        print("%5d vaults: %d notification jobs left out: they began before the server was quiet" % (count, overlapped))
    print("%5d vaults: notification job %.3f s, client %.3f s: ratio %s" % (
        count, statistics.median(times["job"]), statistics.median(times["client job"]), describe(job_ratios)))
    print("%5d vaults: version tests    %.3f s, client %.3f s: ratio %s" % (
        count, statistics.median(times["version"]), statistics.median(times["client version"]),
        describe(version_ratios)))
    print("%5d vaults: service peak memory %.1f MB" % (count, max(peaks) / 1024.0))
    sys.stdout.flush()
    return statistics.median(times["job"])


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    bin_dir = os.path.abspath(sys.argv[1])
    counts = sorted(int(c) for c in sys.argv[2:]) or [100, 300, 1000]
    if not CLIENT:
        raise SystemExit("the mariadb client is not installed")
    work = tempfile.mkdtemp(prefix="tesmira-bench-roster.")
    server = None
    try:
        server = Server(work)
        if os.environ.get("BENCH_GENERAL_LOG"):
            log = os.path.abspath(os.environ["BENCH_GENERAL_LOG"]).replace("'", "''")
            server.admin("SET GLOBAL general_log_file = '%s'; SET GLOBAL general_log = 1;" % log)
        sp_cache = int(os.environ.get("BENCH_SP_CACHE", str(max(256, 4 * max(counts)))))
        if sp_cache:
            server.admin("SET GLOBAL stored_program_cache = %d;" % sp_cache)
        print("stored-program cache: %s" % (sp_cache or "server default"))
        made = 0
        per_vault = []
        for count in counts:
            make_vaults(server, count, made)
            made = max(made, count)
            per_vault.append((count, bench(bin_dir, work, server, count) / count))
        print("notification job per vault: " + ", ".join("%.3f ms at %d" % (t * 1000, c) for c, t in per_vault))
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
