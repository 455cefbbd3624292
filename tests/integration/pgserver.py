"""A PostgreSQL of the tests' own, for gateways that share one queue.

Debian's PostgreSQL 15 (initdb and pg_ctl) in a temporary folder, on a free loopback port and
a socket in that folder, run as the user postgres when the tests run as root (initdb refuses
root). Every login is trusted: the server listens on the loopback alone and lives as long as
the test. A cleaner process waits on a pipe for this process's end, however it ends, then
stops the server and removes the folder, so nothing of it outlives the tests.

    pg = PgServer()                  # initdb and start
    url = pg.database()              # a fresh database: postgresql://tonewire@127.0.0.1:PORT/twN
    pg.stop(); pg.start()            # taken away under running gateways, and back on its port
    pg.close()
"""
import os
import shutil
import subprocess
import tempfile

from gateway import free_port

PGBIN = "/usr/lib/postgresql/15/bin"
USER = "tonewire"
INSTALLED = os.access(os.path.join(PGBIN, "initdb"), os.X_OK)
WHY_NOT = f"PostgreSQL 15 is not installed (no {PGBIN}/initdb): scripts/test installs postgresql"


class PgServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tw-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "log")
        self.run_as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self.run_as:
            shutil.chown(self.dir, "postgres")
        self.port = None
        self.running = False
        self.databases = 0
        stop = " ".join(self._pgctl("-m", "immediate", "stop"))
        self.cleaner = subprocess.Popen(["sh", "-c", f"cat >/dev/null; {stop} >/dev/null 2>&1; rm -rf '{self.dir}'"],
                                        stdin=subprocess.PIPE, start_new_session=True)
        self._run(self.run_as + [os.path.join(PGBIN, "initdb"), "-D", self.data, "-U", USER, "--auth=trust",
                                 "-E", "UTF8", "--locale=C", "--no-sync"], "initdb")
        for _ in range(3):              # a port someone took between the look and the start
            self.port = free_port()
            try:
                self.start()
                return
            except AssertionError:
                continue
        raise AssertionError(f"the tests' PostgreSQL does not start:\n{self._tail()}")

    def _pgctl(self, *args):
        return self.run_as + [os.path.join(PGBIN, "pg_ctl"), "-D", self.data, "-l", self.log, *args]

    def _tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return "(no log)"

    def _run(self, argv, what):
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise AssertionError(f"{what} failed ({r.returncode}): {r.stdout[-2000:]}\n{self._tail()}")

    def start(self):
        """Start the server on its port (again, after stop())."""
        opts = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off "
                "-c synchronous_commit=off -c full_page_writes=off -c max_connections=60 -c shared_buffers=16MB")
        self._run(self._pgctl("-w", "-t", "60", "-o", opts, "start"), "pg_ctl start")
        self.running = True

    def stop(self):
        """Stop it as an operator would (its clients are cut off)."""
        self._run(self._pgctl("-w", "-m", "fast", "stop"), "pg_ctl stop")
        self.running = False

    def started(self):
        """Running again, if a test stopped it and failed before it started it again."""
        if not self.running:
            self.start()

    def url(self, db="postgres"):
        return f"postgresql://{USER}@127.0.0.1:{self.port}/{db}"

    def sql(self, sql, db="postgres"):
        """The rows of sql, each a list of its columns as text."""
        r = subprocess.run([os.path.join(PGBIN, "psql"), "-h", self.dir, "-p", str(self.port), "-U", USER,
                            "-d", db, "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", sql],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise AssertionError(f"psql {sql!r}: {r.stderr}")
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def database(self):
        """A fresh, empty database; its URL."""
        self.databases += 1
        name = f"tw{self.databases}"
        self.sql(f"CREATE DATABASE {name}")
        return self.url(name)

    def close(self):
        if self.cleaner.poll() is None:
            self.cleaner.stdin.close()
            self.cleaner.wait(timeout=60)
