"""The server side of a WebSocket (RFC 6455), enough for pushing frames to a page.

The reading side only has to notice a close (or a dead peer): the page sends
nothing else. Writes go through a bounded queue drained by the connection's own
thread, so a slow or vanished page never blocks the frame clock.
"""
import base64
import hashlib
import queue
import socket
import struct
import threading

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x1, 0x2, 0x8, 0x9, 0xA
MAX_CLIENT_PAYLOAD = 4096  # the page sends nothing but control frames


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + _GUID).digest()).decode("ascii")


def encode(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


class Closed(Exception):
    pass


def _read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise Closed()
        buf += chunk
    return bytes(buf)


def read_frame(sock):
    """(opcode, payload) of the next frame from a client (masked, as clients must)."""
    b0, b1 = _read_exact(sock, 2)
    opcode, masked, n = b0 & 0x0F, b1 & 0x80, b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", _read_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", _read_exact(sock, 8))[0]
    if not masked or n > MAX_CLIENT_PAYLOAD:
        raise Closed()
    mask = _read_exact(sock, 4)
    data = _read_exact(sock, n)
    return opcode, bytes(b ^ mask[i % 4] for i, b in enumerate(data))


class Connection:
    """One page's socket: send() queues a message; the writer thread sends it."""

    QUEUE = 100  # messages (4 s of video); a page further behind than that is dropped

    SEND_TIMEOUT = 20.0  # seconds a page may stall a write before it is dropped

    def __init__(self, sock, on_close):
        self.sock = sock
        sock.settimeout(self.SEND_TIMEOUT)
        self._q = queue.Queue(self.QUEUE)
        self._on_close = on_close
        self._closed = threading.Event()
        self._writer = threading.Thread(target=self._write_loop, name="ws-writer", daemon=True)
        self._writer.start()

    @property
    def closed(self):
        return self._closed.is_set()

    def send(self, opcode, payload):
        if self.closed:
            return
        try:
            self._q.put_nowait(encode(opcode, payload))
        except queue.Full:
            self.close()

    def _write_loop(self):
        while True:
            msg = self._q.get()
            if msg is None:
                break
            try:
                self.sock.sendall(msg)
            except OSError:
                break
        self.close()
        try:  # wakes the reader blocked in recv, whichever side ended first
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve(self):
        """Reads until the page closes or goes away (runs on the request's thread)."""
        try:
            while not self.closed:
                try:
                    opcode, payload = read_frame(self.sock)
                except socket.timeout:  # a quiet page is fine: it only watches
                    continue
                if opcode == OP_CLOSE:
                    self.send(OP_CLOSE, payload[:2])
                    break
                if opcode == OP_PING:
                    self.send(OP_PONG, payload)
        except (Closed, OSError):
            pass
        self.close()
        self._writer.join(timeout=10)

    def close(self):
        """Stops taking messages; the writer sends what is queued, then ends the socket."""
        if self._closed.is_set():
            return
        self._closed.set()
        self._on_close(self)
        while True:
            try:
                self._q.put_nowait(None)
                return
            except queue.Full:  # a stuck page: what it has not taken is dropped
                try:
                    self._q.get_nowait()
                except queue.Empty:
                    pass
