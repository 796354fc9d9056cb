"""Just enough of the W3C WebDriver protocol to drive headless Chromium through chromedriver."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage",
                  "--autoplay-policy=no-user-gesture-required", "--window-size=900,700"]


class Unavailable(Exception):
    """Chromium or chromedriver cannot start on this machine."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    def __init__(self, timeout=60.0):
        binary = shutil.which("chromium") or shutil.which("chromium-browser")
        driver = shutil.which("chromedriver")
        if not binary or not driver:
            raise Unavailable("chromium and chromedriver are not installed (Debian: chromium, chromium-driver)")
        self.profile = tempfile.mkdtemp(prefix="le-chromium-")
        self.port = free_port()
        self.log = open(os.path.join(self.profile, "chromedriver.log"), "w+")
        self.proc = subprocess.Popen([driver, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.sid = None
        try:
            until = time.monotonic() + timeout
            while True:
                try:
                    self._call("GET", "/status")
                    break
                except (OSError, urllib.error.URLError):
                    if self.proc.poll() is not None or time.monotonic() > until:
                        raise Unavailable("chromedriver did not start: " + self._driver_log())
                    time.sleep(0.1)
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "goog:chromeOptions": {"binary": binary,
                                       "args": CHROMIUM_FLAGS + [f"--user-data-dir={self.profile}/profile"]}}}}
            try:
                self.sid = self._call("POST", "/session", caps, timeout=timeout)["sessionId"]
            except RuntimeError as e:
                raise Unavailable(f"Chromium did not start: {e}")
        except BaseException:
            self.close()
            raise

    def _driver_log(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-2000:]

    def _call(self, method, path, body=None, timeout=60.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            try:
                detail = json.loads(detail)["value"]["message"]
            except (ValueError, KeyError, TypeError):
                pass
            raise RuntimeError(f"{method} {path}: {e.code} {detail}") from None

    def _s(self, method, path, body=None, timeout=60.0):
        return self._call(method, f"/session/{self.sid}{path}", body, timeout)

    def get(self, url):
        self._s("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self._s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def click(self, css):
        el = self._s("POST", "/element", {"using": "css selector", "value": css})
        eid = next(iter(el.values()))
        self._s("POST", f"/element/{eid}/click", {})

    def type_into(self, css, text):
        el = self._s("POST", "/element", {"using": "css selector", "value": css})
        eid = next(iter(el.values()))
        self._s("POST", f"/element/{eid}/clear", {})
        self._s("POST", f"/element/{eid}/value", {"text": text})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._s("GET", "/screenshot")))

    def wait(self, script, timeout, what, poll=0.1):
        """Polls script (returning a truthy value when done) until timeout seconds have passed."""
        until = time.monotonic() + timeout
        while True:
            v = self.js(script)
            if v:
                return v
            if time.monotonic() > until:
                raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
            time.sleep(poll)

    def close(self):
        try:
            if self.sid:
                self._call("DELETE", f"/session/{self.sid}", timeout=30)
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
