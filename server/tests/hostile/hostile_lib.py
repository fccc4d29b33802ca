"""Shared pieces of the hostile-client tests: start the real lumvexdb_server on loopback,
watch its memory and check that /api/health keeps answering while a test attacks it.

Every test runs against 127.0.0.1 only and bounds its own loops in count and time."""
import http.client
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

SKIP = 77  # CTest's skip code


class Server:
    """lumvexdb_server on a free loopback port, in its own data dir. Use as a context manager."""

    def __init__(self, binary, standalone=True, env=None, prlimit_nofile=None):
        self.binary = binary
        self.standalone = standalone
        self.extra_env = env or {}
        self.prlimit_nofile = prlimit_nofile
        self.proc = None
        self.addr = None
        self.launch_url = None
        self.work = None

    def __enter__(self):
        self.work = tempfile.TemporaryDirectory(prefix="lumvex-hostile-")
        env = dict(os.environ)
        env.update({"LUMVEXDB_DATA_DIR": os.path.join(self.work.name, "data"), "TMPDIR": self.work.name,
                    "AWS_EC2_METADATA_DISABLED": "true", "LUMVEXDB_LOG": env.get("LUMVEXDB_LOG", "warn")})
        env.update(self.extra_env)
        args = [self.binary, "--host", "127.0.0.1", "--port", "0"]
        if self.standalone:
            args.append("--standalone")
        preexec = None
        if self.prlimit_nofile is not None:
            n = self.prlimit_nofile

            def preexec():
                resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        self.stderr = open(os.path.join(self.work.name, "server.err"), "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.stderr, env=env,
                                     preexec_fn=preexec)
        deadline = time.monotonic() + 20
        line = b""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line or line.startswith(b"listening on "):
                break
        m = re.match(rb"listening on (\S+)(?: (\S+))?", line)
        if not m:
            self.__exit__(None, None, None)
            raise RuntimeError("the server printed no address: %r" % line)
        self.addr = m.group(1).decode()
        self.launch_url = m.group(2).decode() if m.group(2) else None
        self.host, port = self.addr.rsplit(":", 1)
        self.port = int(port)
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        if self.work:
            self.stderr.close()
            self.work.cleanup()

    def rss_kib(self):
        """The server's resident memory now, in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS for the server")

    def alive(self):
        return self.proc.poll() is None

    def health(self, timeout=1.0):
        """True when GET /api/health answers 200 within the timeout."""
        try:
            c = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
            c.request("GET", "/api/health", headers={"Host": self.addr})
            ok = c.getresponse().status == 200
            c.close()
            return ok
        except OSError:
            return False


class Check:
    """Counts checks and prints the closing line CTest's log shows."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def __call__(self, ok, what):
        if ok:
            self.passed += 1
            print("ok: " + what)
        else:
            self.failed += 1
            print("FAIL: " + what)
        sys.stdout.flush()

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        sys.exit(1 if self.failed else 0)


def server_binary():
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        print("usage: %s PATH/TO/lumvexdb_server" % sys.argv[0])
        sys.exit(2)
    return sys.argv[1]
