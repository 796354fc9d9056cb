"""A live talking head in the browser over the utterance session.

    python3 -m lible.host BUNDLE [--motion DIR] [--port 8000] [--bind 127.0.0.1]

serves one page: type a sentence, press Speak, and the face says it (espeak-ng's
voice) with the sound in step with the picture; Interrupt stops it.
"""
import argparse
import os
import signal
import sys
import threading


def parse(argv):
    p = argparse.ArgumentParser(prog="python3 -m lible.host",
                                description="Serve a live talking head on one web page.")
    p.add_argument("bundle", help="avatar bundle (directory or IMX container)")
    p.add_argument("--motion", help="audio-to-motion models (default: the bundle)")
    p.add_argument("--w2v", help="audio feature model (default: $W2V_ONNX, else w2v.onnx beside the motion models)")
    p.add_argument("--port", type=int, default=8000, help="TCP port (0: any free one; default 8000)")
    p.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1, this machine only)")
    p.add_argument("--threads", type=int, default=0, help="inference threads (default: the library's budget)")
    p.add_argument("--model", default="render", help="director model key (default render)")
    p.add_argument("--steady", help="chunk renderer model key ('-' for none)")
    p.add_argument("--verbose", action="store_true",
                   help="every log line of the library and the runtime, and every request "
                        "(default: their warnings only, or as $LE_LOG_LEVEL says)")
    a = p.parse_args(argv)
    if not 0 <= a.port <= 65535:
        p.error(f"--port {a.port} is not a TCP port")
    if a.threads < 0:
        p.error("--threads must be 0 or more")
    return a


def main(argv=None):
    a = parse(sys.argv[1:] if argv is None else argv)
    motion = a.motion or a.bundle
    w2v = a.w2v
    if not w2v and not os.environ.get("W2V_ONNX") and os.path.isfile(os.path.join(motion, "w2v.onnx")):
        w2v = os.path.join(motion, "w2v.onnx")
    if w2v:
        os.environ["W2V_ONNX"] = w2v
    try:
        import PIL  # noqa: F401  (frames go to the page as JPEG)
    except ImportError:
        print("lible.host: Pillow is needed (Debian: python3-pil)", file=sys.stderr)
        return 1

    from .. import LeError, set_log_level
    from .server import Host, Server
    if a.verbose:
        set_log_level(2)
    elif not os.environ.get("LE_LOG_LEVEL"):
        set_log_level(1)
    try:
        host = Host(a.bundle, motion, a.model, a.threads, a.steady)
    except LeError as e:
        print(f"lible.host: {e}", file=sys.stderr)
        return 1
    try:
        server = Server((a.bind, a.port), host, verbose=a.verbose)
    except OSError as e:
        host.stop()
        print(f"lible.host: cannot listen on {a.bind}:{a.port}: {e}", file=sys.stderr)
        return 1
    host.start()
    addr, port = server.server_address[:2]
    shown = f"[{addr}]" if ":" in addr else addr
    print(f"lible.host: serving {a.bundle} on http://{shown}:{port}/ (Ctrl-C stops)", flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        host.stop()
    return 0
