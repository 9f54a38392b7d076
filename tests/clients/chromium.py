"""Headless Chromium (Debian's chromium) driven over the DevTools protocol on a pipe.

One browser per test class; each test opens its own page. Calls block until Chromium
answers; JavaScript waits are promises the page resolves (or rejects after their guard).
"""

import base64
import json
import os
import subprocess
import tempfile
import threading

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--remote-debugging-pipe",
    # The wss tests use a self-signed certificate made for the test.
    "--ignore-certificate-errors",
]
CALL_TIMEOUT = 90.0


class Browser:
    def __init__(self, binary):
        self._profile = tempfile.TemporaryDirectory()
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        # Chromium reads commands from fd 3 and writes answers and events to fd 4; the
        # shell moves the pipe ends there by way of numbers no other descriptor has.
        move = (f"exec 100<&{to_browser_read} 101>&{from_browser_write}; "
                "exec 3<&100 4>&101 100<&- 101>&-; exec \"$@\"")
        self._proc = subprocess.Popen(
            ["/bin/bash", "-c", move, "chromium", binary, *FLAGS, f"--user-data-dir={self._profile.name}",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            pass_fds=(to_browser_read, from_browser_write))
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._next_id = 0
        self._answers = {}
        self._closed = False
        self._changed = threading.Condition()
        self._send_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._stderr = []
        threading.Thread(target=lambda: self._stderr.extend(self._proc.stderr), daemon=True).start()

    def _read(self):
        buffer = b""
        with os.fdopen(self._from_browser, "rb", buffering=0) as stream:
            while chunk := stream.read(1 << 16):
                buffer += chunk
                *messages, buffer = buffer.split(b"\0")
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        with self._changed:
                            self._answers[message["id"]] = message
                            self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def call(self, method, params=None, session=None):
        with self._send_lock:
            self._next_id += 1
            call_id = self._next_id
            message = {"id": call_id, "method": method, "params": params or {}}
            if session:
                message["sessionId"] = session
            os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        with self._changed:
            if not self._changed.wait_for(lambda: call_id in self._answers or self._closed, CALL_TIMEOUT):
                raise TimeoutError(f"Chromium did not answer {method}")
            if call_id not in self._answers:
                raise RuntimeError("Chromium ended:\n" + self.log())
            answer = self._answers.pop(call_id)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def new_page(self, width=1280, height=900):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        page.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        return page

    def log(self):
        return b"".join(self._stderr).decode("utf-8", "replace")

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        os.close(self._to_browser)
        self._reader.join()
        self._proc.stderr.close()
        self._profile.cleanup()


class Page:
    def __init__(self, browser, session):
        self._browser = browser
        self._session = session

    def call(self, method, params=None):
        return self._browser.call(method, params, self._session)

    def evaluate(self, expression):
        """The value of a JavaScript expression; a promise is awaited."""
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "awaitPromise": True, "returnByValue": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise AssertionError(f"in the page: {text}")
        return result["result"].get("value")

    def open(self, url):
        """Loads url and waits until its document and scripts are loaded."""
        self.call("Page.navigate", {"url": url})
        self.evaluate("""new Promise((resolve, reject) => {
            const done = () => document.readyState === "complete" && location.href !== "about:blank";
            if (done()) return resolve(true);
            const guard = setTimeout(() => reject(new Error("page not loaded")), 30000);
            const check = () => { if (done()) { clearTimeout(guard); resolve(true); } };
            document.addEventListener("readystatechange", check);
            window.addEventListener("load", check);
        })""")

    def set_value(self, element_id, value):
        self.evaluate(f"(() => {{ const e = document.getElementById({json.dumps(element_id)});"
                      f" e.value = {json.dumps(value)}; e.dispatchEvent(new Event('input')); return true; }})()")

    def click(self, element_id):
        self.evaluate(f"(() => {{ document.getElementById({json.dumps(element_id)}).click(); return true; }})()")

    def wait_for(self, condition_js, what, guard_ms=60000):
        """Waits until the condition (a JavaScript expression) holds, re-checking on every
        change of the page's body; fails after the guard."""
        return self.evaluate(f"""new Promise((resolve, reject) => {{
            const test = () => {{ try {{ return {condition_js}; }} catch (e) {{ return false; }} }};
            const now = test();
            if (now) return resolve(now);
            const observer = new MutationObserver(() => {{
              const value = test();
              if (value) {{ observer.disconnect(); clearTimeout(guard); resolve(value); }}
            }});
            const guard = setTimeout(() => {{ observer.disconnect(); reject(new Error({json.dumps("waited in vain for " + what)})); }}, {guard_ms});
            observer.observe(document, {{subtree: true, childList: true, characterData: true, attributes: true}});
        }})""")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as file:
            file.write(base64.b64decode(data))

    def close(self):
        target = self.call("Target.getTargetInfo")["targetInfo"]["targetId"]
        self._browser.call("Target.closeTarget", {"targetId": target})
