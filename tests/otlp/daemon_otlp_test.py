"""The daemon binary with OTEL_EXPORTER_OTLP_ENDPOINT pointing at a receiver of the test:
its metrics and the events of a Cyclone DDS participant's arrival and departure arrive
there in documents of the OTLP/HTTP JSON shape; an https endpoint gets TLS checked against
the given certificate and nothing in clear text; servers that never accept, trickle, send
without end or refuse leave the daemon responsive and let it stop promptly. And the
daemon tells a test-owned NOTIFY_SOCKET that it is ready once it serves, and that it
stops at SIGTERM.

Usage: daemon_otlp_test.py DAEMON DDS_DEMO
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients"))

import harness  # noqa: E402
import otlp_shapes  # noqa: E402
from receiver import Receiver  # noqa: E402

DAEMON = DDS_DEMO = None
DOMAIN = 181
WAIT = 30.0
# Every post gives up after this; stopping takes one post at most on top.
POST_TIMEOUT_MS = 1000


def log_events(receiver):
    """(event name, attributes) of every log record received so far."""
    events = []
    for document in receiver.documents_of("/v1/logs"):
        for resource in document["resourceLogs"]:
            for scope in resource["scopeLogs"]:
                for record in scope["logRecords"]:
                    attributes = {a["key"]: a["value"]["stringValue"] for a in record["attributes"]}
                    events.append((record["body"]["stringValue"], attributes))
    return events


def gauge_value(document, name, labels):
    for resource in document["resourceMetrics"]:
        for scope in resource["scopeMetrics"]:
            for metric in scope["metrics"]:
                if metric["name"] != name:
                    continue
                for point in metric["gauge"]["dataPoints"]:
                    if {a["key"]: a["value"]["stringValue"] for a in point["attributes"]} == labels:
                        return int(point["asInt"])
    return None


def get(address, path):
    with urllib.request.urlopen(f"http://{address}{path}", timeout=WAIT) as answer:
        return answer.status, answer.read().decode()


class DaemonCase(unittest.TestCase):
    def start_daemon(self, env):
        self.workdir = tempfile.TemporaryDirectory()
        self.addCleanup(self.workdir.cleanup)
        config = harness.config_text(DOMAIN, [("otlp/probe", "bidir", "")])
        saved = dict(os.environ)
        os.environ.update(env)
        try:
            daemon = harness.Daemon(DAEMON, config, self.workdir.name)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(daemon.__exit__)
        return daemon

    def stop_promptly(self, daemon):
        self.assertEqual(daemon.stop(signal.SIGTERM, timeout=WAIT), 0, daemon.describe())


class Export(DaemonCase):
    def test_metrics_and_a_peers_arrival_and_departure_reach_the_collector(self):
        with Receiver("ok") as receiver:
            daemon = self.start_daemon({"OTEL_EXPORTER_OTLP_ENDPOINT": receiver.endpoint,
                                        "OTEL_RESOURCE_ATTRIBUTES": "deployment.environment=test"})
            self.assertIsNotNone(daemon.log_line("OTLP exporter active", 1.0), daemon.describe())
            with harness.Demo(DDS_DEMO, DOMAIN, ["sub", "otlp/probe"]) as demo:
                arrived = receiver.wait_for(lambda r: any(
                    name == "participant.discovered" for name, _ in log_events(r)), WAIT)
                self.assertTrue(arrived, daemon.describe())
                known = receiver.wait_for(lambda r: any(
                    gauge_value(doc, "dds_discovery_participants_known", {"domain_id": str(DOMAIN)}) == 1
                    for doc in r.documents_of("/v1/metrics")), WAIT)
                self.assertTrue(known, daemon.describe())
                matched = receiver.wait_for(lambda r: any(
                    name == "writer.matched_remote_reader" for name, _ in log_events(r)), WAIT)
                self.assertTrue(matched, daemon.describe())
                demo.stop(signal.SIGTERM)
            departed = receiver.wait_for(lambda r: any(
                name == "participant.lost" and attributes.get("reason") == "disposed"
                for name, attributes in log_events(r)), WAIT)
            self.assertTrue(departed, daemon.describe())
            self.stop_promptly(daemon)

            names = {name for name, _ in log_events(receiver)}
            self.assertLessEqual({"user_reader.created", "user_writer.created", "participant.discovered",
                                  "writer.matched_remote_reader", "writer.unmatched_remote_reader", "participant.lost"}, names)
            for signal_name in ("metrics", "logs"):
                documents = receiver.documents_of("/v1/" + signal_name)
                self.assertTrue(documents)
                for document in documents:
                    self.assertEqual(otlp_shapes.shape_problems(document, signal_name), [])
            resource = receiver.documents_of("/v1/metrics")[0]["resourceMetrics"][0]["resource"]
            attributes = {a["key"]: a["value"]["stringValue"] for a in resource["attributes"]}
            self.assertEqual(attributes["service.name"], "kelvane-ws-bridged")
            self.assertEqual(attributes["deployment.environment"], "test")
            self.assertEqual(len(attributes["service.instance.id"]), 24)


class Https(DaemonCase):
    def test_https_is_tls_checked_against_the_given_certificate_and_never_clear_text(self):
        workdir = tempfile.TemporaryDirectory()
        self.addCleanup(workdir.cleanup)
        cert, key = os.path.join(workdir.name, "cert.pem"), os.path.join(workdir.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=collector",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        with Receiver("ok", tls=(cert, key)) as receiver:
            trusted = self.start_daemon({"OTEL_EXPORTER_OTLP_ENDPOINT": receiver.endpoint,
                                         "OTEL_EXPORTER_OTLP_CERTIFICATE": cert})
            self.assertTrue(receiver.wait_for(lambda r: r.documents_of("/v1/metrics"), WAIT), trusted.describe())
            self.stop_promptly(trusted)
        with Receiver("ok", tls=(cert, key)) as receiver:
            untrusted = self.start_daemon({"OTEL_EXPORTER_OTLP_ENDPOINT": receiver.endpoint,
                                           "OTEL_EXPORTER_OTLP_TIMEOUT": str(POST_TIMEOUT_MS)})
            line = untrusted.log_line("OTLP export to /v1/metrics failed: TLS handshake", WAIT)
            self.assertIsNotNone(line, untrusted.describe())
            self.assertIn("certificate verify failed", line)
            self.stop_promptly(untrusted)
            self.assertEqual(receiver.requests, 0)


class MisbehavingCollectors(DaemonCase):
    def misbehave(self, mode, seen):
        """The daemon against a receiver in mode; seen(receiver, daemon) is what shows the
        exporter met the misbehaviour. The admin endpoint answers throughout and SIGTERM
        stops the daemon."""
        with Receiver(mode) as receiver:
            daemon = self.start_daemon({"OTEL_EXPORTER_OTLP_ENDPOINT": receiver.endpoint,
                                        "OTEL_EXPORTER_OTLP_TIMEOUT": str(POST_TIMEOUT_MS)})
            self.assertTrue(seen(receiver, daemon), daemon.describe())
            self.assertEqual(get(daemon.admin, "/readyz"), (200, "READY\n"))
            self.assertEqual(get(daemon.admin, "/metrics")[0], 200)
            self.stop_promptly(daemon)
            return daemon

    def test_a_server_that_never_accepts(self):
        self.misbehave("never_accepts", lambda r, d: d.log_line(
            "OTLP export to /v1/metrics failed: timed out", WAIT) is not None)

    def test_a_server_that_trickles(self):
        self.misbehave("trickle", lambda r, d: d.log_line(
            "OTLP export to /v1/metrics failed: timed out", WAIT) is not None)

    def test_a_body_without_end_is_cut_off(self):
        self.misbehave("endless", lambda r, d: r.wait_for(lambda rr: rr.dropped >= 1, WAIT))

    def test_a_refusing_server(self):
        self.misbehave("unavailable", lambda r, d: d.log_line(
            "OTLP export to /v1/metrics failed: status 503: overloaded", WAIT) is not None)

    def test_an_unusable_endpoint_is_refused_at_start(self):
        daemon = self.start_daemon({"OTEL_EXPORTER_OTLP_ENDPOINT": "https://127.0.0.1:4318",
                                    "OTEL_EXPORTER_OTLP_CERTIFICATE": "/nonexistent/ca.pem"})
        line = daemon.log_line("OTLP configuration error: ", 1.0)
        self.assertIsNotNone(line, daemon.describe())
        self.assertIn("/nonexistent/ca.pem", line)
        self.assertIsNone(daemon.log_line("OTLP exporter active", 0.1))
        self.stop_promptly(daemon)


class Readiness(DaemonCase):
    def test_ready_once_serving_and_stopping_at_sigterm(self):
        workdir = tempfile.TemporaryDirectory()
        self.addCleanup(workdir.cleanup)
        path = os.path.join(workdir.name, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
            notify.bind(path)
            notify.settimeout(WAIT)
            daemon = self.start_daemon({"NOTIFY_SOCKET": path})
            ready = notify.recv(4096).decode()
            self.assertTrue(ready.startswith("READY=1\n"), ready)
            # Ready means serving: the listener takes a WebSocket upgrade, the probe says so.
            with socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT) as client:
                client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                self.assertTrue(client.recv(4096).startswith(b"HTTP/1.1 101 "))
            self.assertEqual(get(daemon.admin, "/readyz"), (200, "READY\n"))
            daemon.proc.send_signal(signal.SIGTERM)
            self.assertTrue(notify.recv(4096).decode().startswith("STOPPING=1"))
            self.assertEqual(daemon.proc.wait(WAIT), 0)


if __name__ == "__main__":
    DAEMON, DDS_DEMO = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
