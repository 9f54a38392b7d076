"""Processes the client tests run: the daemon binary and kelvane-dds-demo (Cyclone DDS).

Both are read line by line by background threads; tests wait for lines with a deadline.
Every process is killed and reaped when its context ends, whatever happened.
"""

import os
import signal
import subprocess
import tempfile
import threading
import time

LOG_PREFIX = "[kelvane-ws-bridged] "
START_TIMEOUT = 10.0
DELIVERY_TIMEOUT = 60.0
PROBE_INTERVAL = 0.2


def fnv1a64(data: bytes) -> int:
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def demo_sample_line(data: bytes) -> str:
    """The line `kelvane-dds-demo --digest` prints for a sample holding data."""
    shown = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in data[:16])
    return f"sample {len(data)} {fnv1a64(data):016x} {shown}"


class Lines:
    """The lines of a stream, collected by a thread; waited on with a condition."""

    def __init__(self, stream):
        self._lines = []
        self._closed = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            with self._changed:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def wait_for(self, predicate, timeout):
        """The first line for which predicate holds, or None when none came in time."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._changed.wait(left)

    def all(self):
        with self._changed:
            return list(self._lines)

    def join(self):
        self._thread.join()


class Process:
    def __init__(self, args, env=None):
        self.args = args
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.stdout = Lines(self.proc.stdout)
        self.stderr = Lines(self.proc.stderr)

    def describe(self):
        return (" ".join(self.args) + "\nstdout:\n" + "\n".join(self.stdout.all()) +
                "\nstderr:\n" + "\n".join(self.stderr.all()))

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for lines, stream in ((self.stdout, self.proc.stdout), (self.stderr, self.proc.stderr)):
            lines.join()
            stream.close()


class Daemon(Process):
    """The daemon on 127.0.0.1:0 with a configuration text; address and admin address
    come from its log lines."""

    def __init__(self, binary, config_text, workdir):
        fd, path = tempfile.mkstemp(suffix=".yaml", dir=workdir)
        with os.fdopen(fd, "w") as file:
            file.write(config_text)
        super().__init__([binary, "--config", path, "--listen", "127.0.0.1:0"])
        running = self.log_line("running on ", START_TIMEOUT)
        if running is None:
            self.__exit__()
            raise RuntimeError("the daemon did not start:\n" + self.describe())
        self.address = running[len(LOG_PREFIX + "running on "):]
        self.port = int(self.address.rsplit(":", 1)[1])
        admin = self.log_line("admin endpoint on ", 1.0)
        self.admin = admin[len(LOG_PREFIX + "admin endpoint on "):].split(" ")[0] if admin else None

    def log_line(self, prefix, timeout):
        return self.stderr.wait_for(lambda line: line.startswith(LOG_PREFIX + prefix), timeout)


class Demo(Process):
    """kelvane-dds-demo with --digest in a domain."""

    def __init__(self, binary, domain, args):
        super().__init__([binary, "--digest", "--domain", str(domain)] + args)
        if self.stdout.wait_for(lambda line: line == "ready", START_TIMEOUT) is None:
            self.__exit__()
            raise RuntimeError("kelvane-dds-demo did not start:\n" + self.describe())

    def await_line(self, line, timeout=DELIVERY_TIMEOUT):
        return self.stdout.wait_for(lambda seen: seen == line, timeout) is not None

    def samples(self):
        return [line for line in self.stdout.all() if line.startswith("sample ")]


def probe_until_seen(send, demo, probe: bytes):
    """Sends the probe until the DDS application printed it: the bridge's writer has then
    matched the application's reader (discovery has no event a client could wait on)."""
    deadline = time.monotonic() + DELIVERY_TIMEOUT
    line = demo_sample_line(probe)
    while time.monotonic() < deadline:
        send()
        if demo.await_line(line, PROBE_INTERVAL):
            return
    raise AssertionError("no probe reached the DDS application:\n" + demo.describe())


def config_text(domain, topics, extra=""):
    """A configuration with opaque topics of type kelvane::Json and the admin endpoint;
    topics are (name, direction, ws_path)."""
    text = f"domain: {domain}\nmetrics:\n  enabled: true\n  address: \"127.0.0.1:0\"\n{extra}topics:\n"
    for name, direction, ws_path in topics:
        text += f"  - name: \"{name}\"\n    type: \"kelvane::Json\"\n    direction: {direction}\n"
        if ws_path:
            text += f"    ws_path: \"{ws_path}\"\n"
    return text
