"""The live host: its HTTP surface, its WebSocket stream, and the page in headless Chromium."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import REPO, forged, mouth_box

pytest.importorskip("PIL", reason="the host needs Pillow (Debian: python3-pil)")

SPEECH, RAMP, IDLE = 1, 2, 0
FRAME_HEAD = struct.Struct("<BBxxIQII")
SENTENCE = "Hello there. I am a synthetic talking head, and I am speaking live in your browser."


def start_host(*args):
    """The host on a free port: (process, port), or (process, None) when it did not start."""
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"))
    proc = subprocess.Popen([sys.executable, "-m", "lible.host", *args, "--port", "0", "--threads", "1"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    return proc, (int(m.group(1)) if m else None)


def wait_engine(port):
    until = time.monotonic() + 120
    while (state := request(port, "GET", "/status")[1]["engine"]) == "starting":
        assert time.monotonic() < until, "the audio engine did not come up"
        time.sleep(0.1)
    return state


def stop_host(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == 0
    proc.stderr.close()
    proc.stdout.close()


@pytest.fixture(scope="module")
def host():
    proc, port = start_host(forged("tiny"), "--motion", forged("a2x"), "--steady", "-")
    if port is None:
        proc.kill()
        pytest.fail(f"the host did not start (exit {proc.wait()}): {proc.stderr.read()[-2000:]}")
    assert wait_engine(port) == "ready"
    yield port
    stop_host(proc)


def request(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    try:
        return r.status, json.loads(data), r
    except ValueError:
        return r.status, data, r


def speak(port, text):
    return request(port, "POST", "/speak", text.encode(), {"Content-Type": "text/plain; charset=utf-8"})


class Watcher:
    """A WebSocket client reading the stream the page reads."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            assert chunk, "the host closed the stream"
            buf += chunk
        return buf

    def message(self):
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exact(8))[0]
        data = self._exact(n)
        return (json.loads(data) if b0 & 0x0F == 1 else data)

    def frame(self):
        """The next frame message as (kind, utterance, frame_no, seq)."""
        while True:
            m = self.message()
            if isinstance(m, bytes) and m[0] == 1:
                return FRAME_HEAD.unpack_from(m)[1:5]

    def event(self, kind):
        """The next event message of this type."""
        while True:
            m = self.message()
            if isinstance(m, dict) and m.get("type") == kind:
                return m

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("method, path, body, headers, status, error", [
    ("GET", "/nowhere", None, {}, 404, "no such page: /nowhere"),
    ("GET", "/speak", None, {}, 405, "/speak takes POST"),
    ("DELETE", "/", None, {}, 405, "/ takes GET or HEAD"),
    ("POST", "/speak", b"   \n ", {"Content-Type": "text/plain"}, 400, "the text is empty"),
    ("POST", "/speak", b"\xff\xfe", {"Content-Type": "text/plain"}, 400, "the text is not UTF-8"),
    ("POST", "/speak", b"a\x00b", {"Content-Type": "text/plain"}, 400, "the text holds control characters"),
    ("POST", "/speak", b"x" * 601, {"Content-Type": "text/plain"}, 413, "the text is limited to 600 characters"),
    ("POST", "/speak", b'{"text": "hi"}', {"Content-Type": "application/json"}, 415, "send the text as text/plain"),
    ("POST", "/speak", b"hi", {"Content-Type": "text/plain", "Origin": "http://elsewhere.example"}, 403,
     "requests from another origin are refused"),
    ("GET", "/ws", None, {}, 400, "/ws is a WebSocket (version 13)"),
])
def test_bad_requests_get_a_clear_http_error(host, method, path, body, headers, status, error):
    got, reply, r = request(host, method, path, body, headers)
    assert got == status and reply["error"].startswith(error)
    if status == 405:
        assert r.getheader("Allow")


def test_failures_are_reported(tmp_path):
    # A bundle that cannot be opened: the library's message, exit 1.
    proc, port = start_host(str(tmp_path))
    assert port is None and proc.wait(timeout=120) == 1
    assert f"cannot open {tmp_path}/manifest.json" in proc.stderr.read()
    proc.stderr.close()
    proc.stdout.close()
    # Motion models that fail to load: the face stays idle and Speak says why.
    proc, port = start_host(forged("tiny"), "--motion", forged("tiny_canonical"), "--steady", "-")
    try:
        assert port is not None
        assert "meta.json" in wait_engine(port)
        status, reply, _ = speak(port, "hello")
        assert status == 503 and reply["error"].startswith("the audio engine failed: le_motion_create:")
        w = Watcher(port)
        kinds = [w.frame()[0] for _ in range(10)]
        assert kinds == [IDLE] * 10
        w.close()
    finally:
        stop_host(proc)


def test_a_broken_driver_is_reported_not_frozen(tmp_path):
    # A driver frame that does not decode fails the session for good: /status,
    # Speak and every page say why.
    bundle = tmp_path / "tiny"
    shutil.copytree(forged("tiny"), bundle)
    bad = bundle / "target_frames" / "frame_000003.jpg"
    bad.write_bytes(bad.read_bytes()[:100])
    proc, port = start_host(str(bundle), "--motion", forged("a2x"), "--steady", "-")
    try:
        assert port is not None
        w = Watcher(port)  # idle frames are made as they are watched: frame 3 comes up
        failure = w.event("failed")["reason"]
        w.close()
        assert failure == f"ep=cpu paste: le_driver: decode failed: {bad}"
        assert request(port, "GET", "/status")[1]["failure"] == failure
        status, reply, _ = speak(port, "hello")
        assert status == 503 and reply["error"] == f"the session failed: {failure}"
        late = Watcher(port)  # a page that comes later is told too
        assert late.event("failed")["reason"] == failure
        late.close()
    finally:
        stop_host(proc)


def test_listens_on_the_bind_address_only(host):
    hexport = f"{host:04X}"
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                if state == "0A" and local.endswith(":" + hexport):
                    listening.append(local)
    assert listening == ["0100007F:" + hexport]


def test_speak_queues_interrupt_clears_and_watchers_come_and_go(host):
    a, b = Watcher(host), Watcher(host)
    assert a.message()["type"] == "hello"
    # Text that looks like an option is spoken, not obeyed; the second Speak queues.
    s1, r1, _ = speak(host, "-5 degrees today")
    s2, r2, _ = speak(host, "--version")
    assert (s1, s2) == (202, 202) and r2["utterance"] == r1["utterance"] + 1 and r2["queued"] >= 1
    speech, last_no, b_open = {}, None, True
    until = time.monotonic() + 180
    while True:
        assert time.monotonic() < until, f"the two utterances did not come out: {speech}"
        kind, utt, no, seq = a.frame()
        assert last_no is None or no > last_no
        last_no = no
        if kind == SPEECH:
            speech.setdefault(utt, []).append(seq)
            if b_open and len(speech[utt]) == 5:
                b.close()  # a page that goes away mid-stream
                b_open = False
        elif len(speech) == 2:
            break
    assert list(speech) == [r1["utterance"], r2["utterance"]]
    for seqs in speech.values():  # each utterance from its first frame, every frame delivered
        assert seqs == list(range(len(seqs)))
    while request(host, "GET", "/status")[1]["clients"] != 1:
        assert time.monotonic() < until, "the closed watcher was not let go"
        time.sleep(0.1)
    # Tabs that come and go leave no threads behind.
    threads = request(host, "GET", "/status")[1]["threads"]
    for _ in range(8):
        w = Watcher(host)
        w.frame()
        w.close()
    while (st := request(host, "GET", "/status")[1])["clients"] != 1 or st["threads"] > threads:
        assert time.monotonic() < until, f"watchers that left still hold {st}"
        time.sleep(0.1)

    # A full queue refuses more; Interrupt drops the current utterance and the queued ones.
    statuses = [speak(host, SENTENCE)[0] for _ in range(6)]
    assert statuses[:5] == [202] * 5 and statuses[5] == 429
    while a.frame()[0] != SPEECH:
        pass
    assert request(host, "POST", "/interrupt", b"")[0] == 200
    while not (isinstance(m := a.message(), dict) and m["type"] == "interrupt"):
        pass
    assert m["dropped"] == 5
    kinds = [a.frame()[0] for _ in range(60)]
    assert SPEECH not in kinds and kinds[:4] == [RAMP] * 4 and kinds[-1] == IDLE
    a.close()


@pytest.fixture
def browser():
    from webdriver import Browser, Unavailable
    try:
        b = Browser()
    except Unavailable as e:
        pytest.skip(f"Chromium cannot start here, the page is not tested: {e}")
    yield b
    b.close()


def trace(b, since=0):
    return b.js("return window.leTrace.slice(arguments[0])", since)


@pytest.mark.browser
def test_the_page_speaks_in_step_and_interrupts(host, browser):
    bundle = forged("tiny")
    boxes = [mouth_box(bundle, i) for i in range(6)]
    # A generous playout delay: on a loaded machine frames may come late by a second or more.
    browser.get(f"http://127.0.0.1:{host}/?delay=2.5&probe=" + json.dumps(boxes).replace(" ", ""))
    browser.wait("return window.leStats.shown >= 30", 120, "the idle loop on the page")
    idle = trace(browser)
    assert len({e["driver"] for e in idle}) >= 3, "the idle frames do not change"
    closed_mouth = {}
    for e in idle:
        closed_mouth.setdefault(e["driver"], []).append(e["probe"])
    closed_mouth = {k: float(np.mean(v)) for k, v in closed_mouth.items()}

    # Speak: the face says the sentence with its sound.
    start = len(idle)
    browser.type_into("#text", SENTENCE)
    browser.click("#speak")
    browser.wait("return window.leTrace.some(e => e.kind === 1)", 120, "the first speech frame on the page")
    shot = os.environ.get("LE_HOST_SCREENSHOT")
    if shot:
        try:  # a picture from the middle of the sentence when the machine keeps up
            browser.wait("return window.leTrace.filter(e => e.kind === 1).length > 25", 30, "speech")
        except AssertionError:
            pass
        browser.screenshot(shot)
    browser.wait("const t = window.leTrace, i = t.findIndex(e => e.kind === 1);"
                 "return i >= 0 && t.slice(i).some(e => e.kind !== 1)", 180, "the end of the utterance")
    shown = trace(browser, start)
    numbers = [e["no"] for e in shown]
    assert numbers == sorted(set(numbers)), "frame numbers went backwards"
    spoken = [e for e in shown if e["kind"] == SPEECH]
    assert len(spoken) >= 5
    assert [e["seq"] for e in spoken] == sorted({e["seq"] for e in spoken})
    assert browser.js("return actx.state") == "running"
    off = [(e["seq"], round(e["audio"] - e["seq"], 2)) for e in spoken if e["audio"] is None or abs(e["audio"] - e["seq"]) > 1]
    assert not off, f"speech frames shown more than one frame away from the sound: {off}"
    opened = max(e["probe"] - closed_mouth.get(e["driver"], 255) for e in spoken)
    assert opened > 10, "the mouth never opened"

    # Interrupt mid-sentence: the sound stops, the face ramps back to idle.
    browser.click("#speak")
    before = len(browser.js("return window.leTrace"))
    browser.wait(f"return window.leTrace.slice({before}).filter(e => e.kind === 1).length >= 3", 120, "speech again")
    browser.click("#interrupt")
    browser.wait("return document.getElementById('status').textContent === 'interrupted'", 60, "the interrupt")
    after = len(browser.js("return window.leTrace"))
    browser.wait(f"return window.leTrace.length >= {after + 25}", 60, "frames after the interrupt")
    tail = trace(browser, after)
    first_calm = next(i for i, e in enumerate(tail) if e["kind"] != SPEECH)
    assert all(e["kind"] != SPEECH for e in tail[first_calm:])
    assert tail[-1]["kind"] == IDLE
    assert browser.js("return playing.size") == 0
