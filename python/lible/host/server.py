"""The live host: one utterance session, a 25 fps frame clock, and the pages watching it.

Threads:
- the clock (Host._run): the only thread that calls the session. Every 40 ms it
  pushes one frame's worth of speech (640 samples), pulls a frame and hands it,
  JPEG-encoded once, to every connected page. Speak and Interrupt requests reach
  it through a command queue.
- one thread per HTTP request (ThreadingHTTPServer); a page's WebSocket keeps
  its request thread (reading, to see the page go) and adds a writer thread.

A second Speak while speaking is queued (up to MAX_QUEUED utterances) and starts
once the one before has been spoken; Interrupt drops the current and the queued ones.
"""
import collections
import io
import json
import os
import queue
import socket
import struct
import sys
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from .. import SAMPLES_PER_FRAME, SPEECH, Context, LeError, Session
from . import websocket
from .speech import MAX_CHARS, SpeechError, synthesize

FPS = 25
TICK = 1.0 / FPS
MAX_QUEUED = 4
MAX_WATCHERS = 32
# Messages to the page (binary): a frame, or an utterance's speech.
MSG_FRAME, MSG_CLIP = 1, 2
FRAME_HEAD = struct.Struct("<BBxxIQII")  # type, kind, utterance, frame_no, seq, driver_index
CLIP_HEAD = struct.Struct("<BxxxI")      # type, utterance; then int16 PCM at 16 kHz
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html")


def _jpeg(rgb, quality):
    from PIL import Image
    buf = io.BytesIO()
    Image.fromarray(rgb, "RGB").save(buf, format="JPEG", quality=quality)
    return buf.getvalue()


class Utterance:
    def __init__(self, uid, pcm):
        self.id = uid
        self.pcm = pcm
        self.pushed = 0
        self.ended = False
        self.spoke = False      # its first speech frame was queued by the session
        self.ended_at = 0.0
        self.utterances_before = 0  # the session's utterance count when it started


class Host:
    """The session, its clock and the pages; start() runs the clock, stop() ends it."""

    def __init__(self, bundle, motion=None, model="render", threads=0, steady=None, jpeg_quality=90, log=None):
        self.log = log or (lambda msg: print(msg, file=sys.stderr, flush=True))
        self.ctx = Context(bundle, model, threads)
        self.session = Session(self.ctx, motion or bundle, threads=threads, steady_model=steady)
        self.width, self.height = self.ctx.width, self.ctx.height
        self.quality = jpeg_quality
        self._cmds = queue.Queue()
        self._clients = set()
        self._clients_lock = threading.Lock()
        self._latest = None            # the last frame message, for pages that join
        self._current = None           # the utterance being pushed or spoken
        self._pending = collections.deque()
        self._next_id = 1
        self._ids_lock = threading.Lock()
        self._queued_count = 0         # Speak requests accepted but not started (for 429)
        self._unseen = collections.deque()  # started utterances whose speech frames are still to come
        self._frame_utt = 0
        self._engine = "starting"      # "starting", "ready" or the failure text
        self._failure = None           # the session's fatal render failure, once it happened
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="frame-clock", daemon=True)
        self.frames_sent = 0

    # --- called from request threads -----------------------------------------

    def engine_state(self):
        return self._engine

    def failure(self):
        return self._failure

    def speak(self, pcm):
        """Queues an utterance; returns (id, position in the queue) or None when the queue is full."""
        with self._ids_lock:
            if self._queued_count >= MAX_QUEUED:
                return None
            uid = self._next_id
            self._next_id += 1
            self._queued_count += 1
            position = self._queued_count
        self._cmds.put(("speak", Utterance(uid, pcm)))
        return uid, position

    def interrupt(self):
        self._cmds.put(("interrupt", None))

    def attach(self, conn):
        """Adds a page; False when MAX_WATCHERS are watching already."""
        with self._clients_lock:
            if len(self._clients) >= MAX_WATCHERS:
                return False
            self._clients.add(conn)
            latest, current = self._latest, self._current
        conn.send(websocket.OP_TEXT, json.dumps({"type": "hello", "width": self.width, "height": self.height,
                                                 "fps": FPS}).encode())
        if current is not None:  # a page joining mid-utterance still gets its sound
            conn.send(websocket.OP_BINARY, CLIP_HEAD.pack(MSG_CLIP, current.id) + current.pcm.tobytes())
        if latest is not None:
            conn.send(websocket.OP_BINARY, latest)
        if self._failure is not None:
            conn.send(websocket.OP_TEXT, json.dumps({"type": "failed", "reason": self._failure}).encode())
        return True

    def detach(self, conn):
        with self._clients_lock:
            self._clients.discard(conn)

    def clients(self):
        with self._clients_lock:
            return len(self._clients)

    # --- the clock -------------------------------------------------------------

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)
        self.session.close()
        self.ctx.close()

    def _broadcast(self, opcode, payload):
        with self._clients_lock:
            clients = list(self._clients)
        for c in clients:
            c.send(opcode, payload)

    def _event(self, **fields):
        self._broadcast(websocket.OP_TEXT, json.dumps(fields).encode())

    def _run(self):
        try:
            self._loop()
        except Exception as e:  # the clock must not die silently
            self.log(f"[host] frame clock stopped: {type(e).__name__}: {e}")
            self._engine = f"the frame clock stopped: {e}"

    def _loop(self):
        next_tick = time.monotonic()
        while not self._stop.is_set():
            next_tick += TICK
            delay = next_tick - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            elif delay < -0.2:  # stalled (a loaded machine): skip ticks rather than burst
                next_tick = time.monotonic()
            self._check_engine()
            self._commands()
            self._feed()
            if not self.clients() and self._current is None:
                continue  # nobody watches and nothing is said: the session rests with a full queue
            self._deliver(self.session.pull())
            if self.session.frames_available() >= 4:  # catch up after a stall
                self._deliver(self.session.pull())

    def _check_engine(self):
        if self._engine == "starting":
            try:
                if self.session.ready():
                    self._engine = "ready"
                    self.log("[host] audio engine ready")
            except LeError as e:
                self._engine = e.message
                self.log(f"[host] audio engine failed: {e.message}")
            if self._engine != "starting":
                self._event(type="engine", state=self._engine)
        if self._failure is None:
            # A fatal render failure (the driver video broke, say) means no
            # frame will come again: say so rather than freeze the picture.
            failed, _, text = self.session.render_status()
            if failed:
                self._failure = text
                self.log(f"[host] the session failed: {text}")
                self._event(type="failed", reason=text)

    def _commands(self):
        while True:
            try:
                cmd, arg = self._cmds.get_nowait()
            except queue.Empty:
                return
            if cmd == "speak":
                self._pending.append(arg)
            elif cmd == "interrupt":
                dropped = len(self._pending) + (self._current is not None)
                with self._ids_lock:
                    self._queued_count -= len(self._pending)
                self._pending.clear()
                self._current = None
                self._unseen.clear()
                self._frame_utt = 0
                self.session.interrupt()
                self._event(type="interrupt", dropped=dropped)

    def _feed(self):
        """Starts the next queued utterance when the last one has been spoken, and
        pushes the current one's speech at the rate it is spoken."""
        cur = self._current
        if cur is not None and cur.ended:
            st = self.session.stats()
            cur.spoke = cur.spoke or st.utterances > cur.utterances_before
            done = cur.spoke and st.state in (0, 3)
            if done or time.monotonic() - cur.ended_at > 30.0:
                self._current = cur = None
        if cur is None and self._pending:
            cur = self._current = self._pending.popleft()
            with self._ids_lock:
                self._queued_count -= 1
            cur.utterances_before = self.session.stats().utterances
            self._unseen.append(cur.id)
            self._broadcast(websocket.OP_BINARY, CLIP_HEAD.pack(MSG_CLIP, cur.id) + cur.pcm.tobytes())
            self._event(type="speaking", utterance=cur.id, samples=int(cur.pcm.size))
        if cur is not None and not cur.ended:
            chunk = cur.pcm[cur.pushed:cur.pushed + SAMPLES_PER_FRAME]
            self.session.push(chunk)
            cur.pushed += chunk.size
            if cur.pushed >= cur.pcm.size:
                self.session.end_utterance()
                cur.ended = True
                cur.ended_at = time.monotonic()

    def _deliver(self, got):
        if got is None:
            return  # nothing ready: the pages keep showing the last frame
        rgb, info = got
        if info.kind == SPEECH and info.seq == 0:
            self._frame_utt = self._unseen.popleft() if self._unseen else 0
        utt = self._frame_utt if info.kind == SPEECH else 0
        if not self.clients():
            self._latest = None
            return  # nobody watches: no encoding
        msg = FRAME_HEAD.pack(MSG_FRAME, info.kind, utt, info.frame_no, info.seq, info.driver_index) + \
            _jpeg(rgb, self.quality)
        self._latest = msg
        self.frames_sent += 1
        self._broadcast(websocket.OP_BINARY, msg)


class Handler(BaseHTTPRequestHandler):
    server_version = "lible-host"
    protocol_version = "HTTP/1.1"
    timeout = 60  # an idle keep-alive connection is closed after this many seconds
    MAX_BODY = 4 * MAX_CHARS  # UTF-8 bytes

    @property
    def host(self):
        return self.server.host

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def _reply(self, status, body, ctype="application/json", extra=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _error(self, status, message, extra=()):
        self.close_connection = True
        self._reply(status, {"error": message}, extra=extra)

    def _path(self):
        return urlsplit(self.path).path

    def _same_origin(self):
        """A page of another site must not make this one speak."""
        origin = self.headers.get("Origin")
        if origin is None:
            return True
        return urlsplit(origin).netloc == self.headers.get("Host", "")

    ROUTES = {"/": ("GET", "HEAD"), "/ws": ("GET",), "/status": ("GET", "HEAD"),
              "/speak": ("POST",), "/interrupt": ("POST",)}

    def _route(self):
        path = self._path()
        allowed = self.ROUTES.get(path)
        if allowed is None:
            self._error(HTTPStatus.NOT_FOUND, f"no such page: {path}")
            return None
        if self.command not in allowed:
            self._error(HTTPStatus.METHOD_NOT_ALLOWED, f"{path} takes {' or '.join(allowed)}",
                        extra=[("Allow", ", ".join(allowed))])
            return None
        return path

    def do_GET(self):
        path = self._route()
        if path == "/":
            with open(PAGE, "rb") as f:
                self._reply(HTTPStatus.OK, f.read(), "text/html; charset=utf-8")
        elif path == "/status":
            st = self.host.session.stats()
            self._reply(HTTPStatus.OK, {"engine": self.host.engine_state(), "clients": self.host.clients(),
                                        "frames": st.frames, "speech_frames": st.speech_frames,
                                        "utterances": st.utterances, "state": st.state,
                                        "failure": self.host.failure(),
                                        "threads": threading.active_count()})
        elif path == "/ws":
            self._websocket()

    do_HEAD = do_GET

    def do_POST(self):
        path = self._route()
        if path is None:
            return
        if not self._same_origin():
            self._error(HTTPStatus.FORBIDDEN, "requests from another origin are refused")
            return
        body = self._body()
        if body is None:
            return
        if path == "/interrupt":
            self.host.interrupt()
            self._reply(HTTPStatus.OK, {"interrupted": True})
        elif path == "/speak":
            self._speak(body)

    def do_PUT(self):
        self._route()

    do_DELETE = do_PATCH = do_OPTIONS = do_PUT

    def _body(self):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding"):
            self._error(HTTPStatus.LENGTH_REQUIRED, "send the text with a Content-Length")
            return None
        if length is None:
            length = "0"
        try:
            n = int(length)
            if n < 0:
                raise ValueError
        except ValueError:
            self._error(HTTPStatus.BAD_REQUEST, "bad Content-Length")
            return None
        if n > self.MAX_BODY:
            self._error(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, f"the text is limited to {MAX_CHARS} characters")
            return None
        return self.rfile.read(n) if n else b""

    def _speak(self, body):
        ctype = self.headers.get("Content-Type", "text/plain").split(";")[0].strip().lower()
        if ctype != "text/plain":
            self._error(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, "send the text as text/plain (UTF-8)")
            return
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            self._error(HTTPStatus.BAD_REQUEST, "the text is not UTF-8")
            return
        text = " ".join(text.split())  # line breaks and control whitespace become spaces
        if not text:
            self._error(HTTPStatus.BAD_REQUEST, "the text is empty")
            return
        if len(text) > MAX_CHARS:
            self._error(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, f"the text is limited to {MAX_CHARS} characters")
            return
        if any(ord(c) < 32 or ord(c) == 127 for c in text):
            self._error(HTTPStatus.BAD_REQUEST, "the text holds control characters")
            return
        if self.host.failure() is not None:
            self._error(HTTPStatus.SERVICE_UNAVAILABLE, f"the session failed: {self.host.failure()}")
            return
        engine = self.host.engine_state()
        if engine != "ready":
            msg = "the audio engine is still starting" if engine == "starting" else f"the audio engine failed: {engine}"
            self._error(HTTPStatus.SERVICE_UNAVAILABLE, msg)
            return
        try:
            pcm = synthesize(text)
        except SpeechError as e:
            self._error(HTTPStatus.INTERNAL_SERVER_ERROR, str(e))
            return
        if pcm.size == 0:
            self._error(HTTPStatus.UNPROCESSABLE_ENTITY, "the text gives no speech")
            return
        queued = self.host.speak(pcm)
        if queued is None:
            self._error(HTTPStatus.TOO_MANY_REQUESTS, f"{MAX_QUEUED} utterances are waiting already")
            return
        uid, position = queued
        self._reply(HTTPStatus.ACCEPTED, {"utterance": uid, "queued": position, "seconds": pcm.size / 16000.0})

    def _websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        upgrade = self.headers.get("Upgrade", "").lower()
        if upgrade != "websocket" or not key or self.headers.get("Sec-WebSocket-Version") != "13":
            self._error(HTTPStatus.BAD_REQUEST, "/ws is a WebSocket (version 13)")
            return
        if not self._same_origin():
            self._error(HTTPStatus.FORBIDDEN, "pages of another origin may not watch")
            return
        if self.host.clients() >= MAX_WATCHERS:
            self._error(HTTPStatus.SERVICE_UNAVAILABLE, f"{MAX_WATCHERS} pages are watching already")
            return
        self.send_response(HTTPStatus.SWITCHING_PROTOCOLS)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", websocket.accept_key(key))
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        conn = websocket.Connection(self.connection, self.host.detach)
        if self.host.attach(conn):
            conn.serve()
        else:
            conn.send(websocket.OP_CLOSE, struct.pack("!H", 1013))  # try again later
            conn.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, host, verbose=False):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.host = host
        self.verbose = verbose
        super().__init__(address, Handler)
