"""Headless Chromium loads the console page from the running daemon's admin endpoint and
uses it as a person would, against the real bridge and a Cyclone DDS application:
ws with a bearer token offered as a subprotocol and as the access_token parameter, wss
with a JWT offered as a subprotocol, and an origin the bridge does not allow. The test
reads the outcome from the page; a screenshot of each page is kept in ARTEFACTS.

Usage: browser_console_test.py DAEMON DDS_DEMO CHROMIUM ARTEFACTS
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import chromium
import harness

DAEMON = DDS_DEMO = CHROMIUM = ARTEFACTS = None
STATE = "console/state"   # bidir: DDS samples to the page, the page's own samples back
COMMANDS = "console/cmd"  # out: the page's publishes to DDS
LOCKED = "console/locked"  # readable, writable by nobody
BEARER = "console-s3cret/+="


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def topics_config(domain, subject, extra):
    topics = [(STATE, "bidir", ""), (COMMANDS, "out", ""), (LOCKED, "bidir", "")]
    acl = (f"acl:\n  {STATE}:\n    read: {subject}\n    write: {subject}\n"
           f"  {COMMANDS}:\n    write: {subject}\n  {LOCKED}:\n    read: {subject}\n")
    return harness.config_text(domain, topics, extra + acl)


class ConsoleInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.TemporaryDirectory()
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.browser = chromium.Browser(CHROMIUM)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.workdir.cleanup()

    def setUp(self):
        self.processes = []
        self.page = self.browser.new_page()

    def tearDown(self):
        self.page.close()
        for process in reversed(self.processes):
            process.__exit__()

    def file(self, name):
        return os.path.join(self.workdir.name, name)

    def start_daemon(self, config):
        daemon = harness.Daemon(DAEMON, config, self.workdir.name)
        self.processes.append(daemon)
        self.assertIsNotNone(daemon.admin, daemon.describe())
        return daemon

    def start_demo(self, domain, args):
        demo = harness.Demo(DDS_DEMO, domain, args)
        self.processes.append(demo)
        return demo

    # What a person does on the page.

    def connect(self, daemon, token, how):
        self.page.open(f"http://{daemon.admin}/console")
        self.page.set_value("token", token)
        self.page.set_value("auth", how)
        self.page.click("connect")
        self.page.wait_for("document.getElementById('status').dataset.state !== 'connecting'"
                           " && document.getElementById('status').dataset.state !== 'idle'", "the connection")
        state = self.page.evaluate("document.getElementById('status').textContent")
        self.assertTrue(state.startswith("connected to "), state + "\n" + daemon.describe())

    def subscribe(self, topic):
        self.page.set_value("sub-topic", topic)
        self.page.click("subscribe")

    def publish(self, topic, data):
        self.page.set_value("pub-topic", topic)
        self.page.set_value("pub-data", data)
        self.page.click("publish")

    def wait_for_log(self, kind, text):
        """The first message line of the kind holding text."""
        return self.page.wait_for(
            f"[...document.querySelectorAll('#log li[data-kind={kind}]')]"
            f".map((li) => li.textContent).find((t) => t.includes({json.dumps(text)}))",
            f"a {kind} line with {text}")

    def subscribed_and_synced(self):
        """Subscribes to STATE and publishes on it until the page's own sample comes back
        as a notify: the subscription is then in place on the bridge."""
        self.subscribe(STATE)
        self.publish(STATE, '{"sync":1}')
        self.wait_for_log("notify", '"data":{"sync":1}')

    def exchange_with_dds(self, daemon, domain, sample):
        """A DDS sample to the page, then the page's publishes (one of 200 KB) to DDS,
        each exactly once."""
        demo_sub = self.start_demo(domain, ["sub", COMMANDS])
        self.subscribed_and_synced()
        demo_pub = self.start_demo(domain, ["--readers", "1", "pub", STATE, sample])
        self.assertEqual(demo_pub.proc.wait(harness.DELIVERY_TIMEOUT), 0, demo_pub.describe())
        self.wait_for_log("notify", f'{{"op":"notify","topic":"{STATE}","data":{sample}}}')

        # Not JSON: the page sends it as a string, whose body is the sample.
        harness.probe_until_seen(lambda: self.publish(COMMANDS, "probe"), demo_sub, b"probe")
        big = '{"blob":"' + "".join(chr(97 + i % 26) for i in range(200_000)) + '"}'
        for data in ['{"cmd":"start","speed":3}', big, '"done"']:
            self.publish(COMMANDS, data)
        expected = [harness.demo_sample_line(d.encode()) for d in ['{"cmd":"start","speed":3}', big, "done"]]
        self.assertTrue(demo_sub.await_line(expected[-1]), demo_sub.describe())
        received = [line for line in demo_sub.samples() if line != harness.demo_sample_line(b"probe")]
        self.assertEqual(received, expected, daemon.describe())

    def errors_are_shown(self):
        self.publish(LOCKED, "1")
        self.wait_for_log("error", f'"code":403,"topic":"{LOCKED}","reason":"acl-deny-write"')
        self.page.set_value("pub-data", '{"op":"subscribe","topic":}')
        self.page.click("send-raw")
        self.wait_for_log("error", '"code":400,"topic":"","reason":"bad-json: eof"')
        self.assertEqual(self.page.evaluate("document.getElementById('errors-count').textContent"), "2")

    # The scenarios.

    def test_ws_with_a_bearer_token_as_subprotocol_and_as_query_parameter(self):
        domain = 172
        extra = f"auth:\n  mode: bearer\n  bearer_token: \"{BEARER}\"\n  bearer_subject: operator\n"
        daemon = self.start_daemon(topics_config(domain, "operator", extra))

        self.connect(daemon, BEARER, "protocol")
        self.wait_for_log("system", "subprotocol kelvane.bearer.")
        self.exchange_with_dds(daemon, domain, '{"temp":21.5}')
        self.errors_are_shown()
        self.page.screenshot(os.path.join(ARTEFACTS, "console-ws-bearer-subprotocol.png"))

        self.connect(daemon, BEARER, "query")
        self.subscribed_and_synced()
        demo_pub = self.start_demo(domain, ["--readers", "1", "pub", STATE, '{"temp":22.0}'])
        self.assertEqual(demo_pub.proc.wait(harness.DELIVERY_TIMEOUT), 0, demo_pub.describe())
        self.wait_for_log("notify", '"data":{"temp":22.0}')
        self.page.screenshot(os.path.join(ARTEFACTS, "console-ws-bearer-query.png"))
        self.assertNotIn("s3cret", "\n".join(daemon.stderr.all()), "the token is never logged")

        # A wrong token: the upgrade is refused and the page says so.
        self.page.open(f"http://{daemon.admin}/console")
        self.page.set_value("token", "wrong")
        self.page.click("connect")
        self.page.wait_for("document.getElementById('status').dataset.state === 'closed'", "the refusal")
        self.assertIn("refused", self.page.evaluate("document.getElementById('status').textContent"))
        self.assertIsNotNone(daemon.log_line("auth reject ", 5.0))

    def test_wss_with_a_jwt_as_subprotocol(self):
        domain = 173
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                "-keyout", self.file("tls.key"), "-out", self.file("tls.pem"))
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", self.file("jwt.key"))
        openssl("pkey", "-in", self.file("jwt.key"), "-pubout", "-out", self.file("jwt.pub"))
        claims = {"sub": "browser-user", "iss": "https://idp.example", "aud": "kelvane",
                  "exp": int(time.time()) + 600}
        signing_input = (b64url(json.dumps({"alg": "RS256", "typ": "JWT"}).encode()) + "." +
                         b64url(json.dumps(claims).encode()))
        signature = openssl("dgst", "-sha256", "-sign", self.file("jwt.key"), data=signing_input.encode())
        token = signing_input + "." + b64url(signature)
        extra = (f"tls:\n  enabled: true\n  cert_file: {self.file('tls.pem')}\n  key_file: {self.file('tls.key')}\n"
                 f"auth:\n  mode: jwt\n  jwt_public_key_file: {self.file('jwt.pub')}\n"
                 "  jwt_issuer: https://idp.example\n  jwt_audience: kelvane\n")
        daemon = self.start_daemon(topics_config(domain, "browser-user", extra))

        self.page.open(f"http://{daemon.admin}/console")
        self.assertEqual(self.page.evaluate("document.getElementById('url').value"), f"wss://127.0.0.1:{daemon.port}/")
        self.connect(daemon, token, "protocol")
        self.exchange_with_dds(daemon, domain, '{"valve":"open"}')
        self.page.screenshot(os.path.join(ARTEFACTS, "console-wss-jwt.png"))

    def test_an_origin_off_the_list_is_refused(self):
        daemon = self.start_daemon(harness.config_text(174, [], "auth:\n  allowed_origins: https://app.example\n"))
        self.page.open(f"http://{daemon.admin}/console")
        self.page.click("connect")
        self.page.wait_for("document.getElementById('status').dataset.state === 'closed'", "the refusal")
        self.assertIsNotNone(daemon.log_line(f"origin reject conn=1 origin=http://{daemon.admin}", 5.0),
                             daemon.describe())


if __name__ == "__main__":
    DAEMON, DDS_DEMO, CHROMIUM, ARTEFACTS = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
