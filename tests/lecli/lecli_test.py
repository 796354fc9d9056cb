"""The command-line host, run as a user runs it, against the forged bundles.

Usage: lecli_test.py LECLI FORGE_DIR
Outputs are checked with ffprobe (frame and packet counts, durations), never
with lecli's own words about them.
"""
import glob
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

LECLI = FORGE = None


def run(args, env=None, stdin=None, timeout=300):
    e = dict(os.environ)
    e.pop("LE_LOG_LEVEL", None)
    e.update(env or {})
    return subprocess.run([LECLI] + args, capture_output=True, text=True, env=e, input=stdin, timeout=timeout)


# Under qemu-user the runtime cannot tell the processor's vendor (the guest
# reads the host's /proc/cpuinfo) and says so on stderr as the library loads,
# before any environment of the library exists to quiet it: that first line is
# the emulator's doing, and nothing else may follow it on a quiet run.
EMULATED_LOAD_LINE = "onnxruntime cpuid_info warning: Unknown CPU vendor. cpuinfo_vendor value: 0\n"


def own_stderr(err):
    """stderr less the emulated runtime's line about the processor."""
    if os.environ.get("LE_TEST_EMULATED", "0") != "0" and err.startswith(EMULATED_LOAD_LINE):
        return err[len(EMULATED_LOAD_LINE):]
    return err


def probe(path, stream):
    """(frames decoded, duration in seconds) of the first video or audio stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", stream, "-show_entries",
                          "stream=nb_read_frames,duration", "-of", "default=nw=1", path],
                         capture_output=True, text=True, check=True).stdout
    kv = dict(line.split("=", 1) for line in out.split())
    return int(kv["nb_read_frames"]), float(kv["duration"])


def decoded_frames(path):
    """Frames ffmpeg itself decodes from the file, the independent count."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"],
                       capture_output=True, text=True, check=True)
    return sum(1 for line in r.stdout.splitlines() if line and not line.startswith("#"))


def write_wav(path, seconds, rate=16000):
    """A voiced, amplitude-modulated tone: enough for the engine to move."""
    import struct
    n = int(seconds * rate)
    pcm = bytearray()
    for i in range(n):
        t = i / rate
        v = 0.4 * math.sin(2 * math.pi * 180 * t) * (0.5 + 0.5 * math.sin(2 * math.pi * 3 * t))
        pcm += struct.pack("<h", int(v * 32767))
    hdr = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate,
                                                                              rate * 2, 2, 16)
    with open(path, "wb") as f:
        f.write(hdr + b"data" + struct.pack("<I", len(pcm)) + pcm)
    return n


class Lecli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tiny = os.path.join(FORGE, "tiny")
        cls.wav = os.path.join(tempfile.mkdtemp(prefix="lecli-test-"), "speech.wav")
        cls.addClassCleanup(shutil.rmtree, os.path.dirname(cls.wav))
        cls.samples = write_wav(cls.wav, 1.5)
        # The speech session: the tiny bundle with the forged a2x engine.
        cls.speech = ["--motion", os.path.join(FORGE, "a2x"), "--w2v", os.path.join(FORGE, "w2v/window/w2v.onnx")]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lecli-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def out(self, name):
        return os.path.join(self.tmp, name)

    def leftovers(self):
        return sorted(glob.glob(os.path.join(self.tmp, ".*")))

    def test_usage_table(self):
        x = self.out("never.mp4")
        cases = [
            # args, exit status, stream, text it holds
            ([], 2, "err", "usage: lecli COMMAND"),
            (["--help"], 0, "out", "usage: lecli COMMAND"),
            (["-h"], 0, "out", "lecli COMMAND --help"),
            (["--version"], 0, "out", "lecli 0."),
            (["info", "--help"], 0, "out", "usage: lecli info BUNDLE"),
            (["render", self.tiny, "-h"], 0, "out", "--frames N"),
            (["speak", "--help"], 0, "out", "-- TEXT..."),
            (["frobnicate", self.tiny], 2, "err", "unknown command 'frobnicate'"),
            (["render", self.tiny, "--out", x, "--frobnicate"], 2, "err", "unknown option '--frobnicate'"),
            (["render", self.tiny, "--out", x, "--frame", "5"], 2, "err", "unknown option '--frame'"),
            (["render", self.tiny, "--out", x, "--threads", "-5"], 2, "err", "--threads must be 0 to 256, got -5"),
            (["render", self.tiny, "--out", x, "--frames", "0"], 2, "err", "--frames must be 1 to 1000000"),
            (["render", self.tiny, "--out", x, "--frames", "5x"], 2, "err", "--frames wants a whole number"),
            (["render", self.tiny, "--out", x, "--frames"], 2, "err", "--frames needs a value"),
            (["render", self.tiny, "--out", x, "--frames", "2", "--frames", "3"], 2, "err", "--frames given twice"),
            (["render", self.tiny, "--out", "--frames", "2"], 2, "err", "--out needs a value, got '--frames'"),
            (["render", self.tiny, self.tiny, "--out", x], 2, "err", "unexpected argument"),
            (["render", "--out", x], 2, "err", "render needs BUNDLE"),
            (["render", self.tiny], 2, "err", "render needs --out"),
            (["render", self.tiny, "--out", self.out("x.wav")], 2, "err", "--out wants a .mp4 file or a directory"),
            (["render", self.tiny, "--out", x, "--sheet", self.out("s.jpg")], 2, "err", "--sheet wants a .png"),
            (["render", self.tiny, "--out", x, "--quiet=1"], 2, "err", "--quiet takes no value"),
            (["info", self.tiny, "--", "words"], 2, "err", "'--' takes no text"),
            (["info", self.tiny, "--usage=1"], 2, "err", "--usage takes no value"),
            (["render", self.tiny, "--out", x, "--usage"], 2, "err", "unknown option '--usage' for 'render'"),
            (["speak", self.tiny, "--out", self.out("x.png"), "--text", "hi"], 2, "err", "--out wants a .mp4"),
            (["speak", self.tiny, "--out", x], 2, "err", "speak needs the speech"),
            (["speak", self.tiny, "--out", x, "--wav", self.wav, "--text", "hi"], 2, "err", "speak needs the speech"),
            (["speak", self.tiny, "--out", x, "--text", "a", "--", "b"], 2, "err", "give the text once"),
        ]
        for args, status, stream, text in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stdout if stream == "out" else r.stderr)
                if status == 2:
                    self.assertEqual(r.stdout, "")
                    self.assertIn("usage: lecli", r.stderr)  # the usage follows the complaint
        self.assertEqual(os.listdir(self.tmp), [])  # nothing was written

    def test_failures_name_the_file_and_exit_1(self):
        missing = self.out("missing.wav")
        nosuch = self.out("nosuch")
        out = self.out("f.mp4")
        cases = [
            (["speak", self.tiny, "--out", out, "--wav", self.tmp] + self.speech, self.tmp + ": not a regular file"),
            (["speak", self.tiny, "--out", out, "--wav", missing] + self.speech, "cannot open " + missing),
            (["info", nosuch], "cannot open " + nosuch + "/manifest.json"),
            (["render", self.tiny, "--out", self.out("no/dir/f.mp4")], "cannot write " + self.out("no/dir/f.mp4")),
            (["render", self.tiny, "--out", out, "--ep", "bogus"], "unknown ep 'bogus'"),
            (["speak", self.tiny, "--out", out, "--wav", self.wav, "--steady", "nosuch"] + self.speech,
             "--steady nosuch: "),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(self.leftovers(), [])

    def test_render_frames_all_decode_and_logs_wait_for_verbose(self):
        for frames in (1, 5, 13):
            with self.subTest(frames=frames):
                out = self.out("r%d.mp4" % frames)
                r = run(["render", self.tiny, "--out", out, "--frames", str(frames), "--ep", "cpu", "--quiet"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(own_stderr(r.stderr), "")  # quiet: no library, runtime or encoder lines
                self.assertEqual(probe(out, "v:0")[0], frames)
                self.assertEqual(decoded_frames(out), frames)
        r = run(["render", self.tiny, "--out", self.out("v.mp4"), "--frames", "1", "--verbose"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[le] director ep=cpu", r.stderr)
        r = run(["render", self.tiny, "--out", self.out("png") + "/", "--frames", "3", "--sheet", self.out("s.png")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(self.out("png"))), ["frame_%06d.png" % i for i in range(3)])
        self.assertTrue(os.path.getsize(self.out("s.png")) > 0)
        self.assertEqual(self.leftovers(), [])

    def check_speech_file(self, path, samples):
        """Every frame decodes, and sound and picture end together: the speech
        frames (the file less the 6-frame end ramp and the closing idle frame)
        cover the audio within one frame."""
        speech_frames = -(-samples // 640)
        frames, _ = probe(path, "v:0")
        self.assertEqual(frames, speech_frames + 7)
        self.assertEqual(decoded_frames(path), frames)
        _, audio_s = probe(path, "a:0")
        self.assertLessEqual(abs((frames - 7) - audio_s * 25), 1.0)

    def usage_document(self, stdout):
        """The usage document lecli printed last, parsed by Python's JSON parser."""
        lines = stdout.splitlines()
        self.assertEqual(lines[-2], "usage")
        return json.loads(lines[-1])

    def test_info_usage_ends_the_report_with_the_document(self):
        r = run(["info", self.tiny])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("usage", r.stdout)
        r = run(["info", self.tiny, "--usage"])
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = self.usage_document(r.stdout)
        self.assertEqual(list(doc), ["schema", "library", "device", "counters"])
        self.assertEqual(doc["library"]["version"], run(["--version"]).stdout.split()[1])
        c = doc["counters"]
        self.assertEqual((c["contexts_created"], c["contexts_destroyed"]), (1, 1))  # the context info opens
        self.assertEqual(c["frames_pasted"], 0)

    def test_speak_writes_aligned_sound_and_picture(self):
        out = self.out("s.mp4")
        r = run(["speak", self.tiny, "--out", out, "--wav", self.wav, "--sheet", self.out("s.png"), "--verbose"] +
                self.speech)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("as fast as possible", r.stdout)
        self.check_speech_file(out, self.samples)
        self.assertEqual(self.leftovers(), [])
        # --verbose: the run's counts close the report.
        c = self.usage_document(r.stdout)["counters"]
        self.assertEqual((c["contexts_created"], c["contexts_destroyed"], c["utterance_sessions_created"]), (1, 1, 1))
        self.assertEqual(c["frames_delivered_speech"], -(-self.samples // 640))
        self.assertEqual(c["frames_delivered_ramp"], 6)
        # The tiny bundle has no chunk model: the one failure is the session's
        # warm-up of its default, noted and passed over.
        self.assertEqual((c["engine_failures"], c["render_failures"]), (0, 1))
        self.assertIn("lecli: note: ep=cpu warm-up: ", r.stderr)

    def test_text_that_looks_like_an_option_is_spoken(self):
        # espeak-ng reads it on standard input; a leading '-' must not make it an option.
        for args, stdin in ((["--", "-5", "degrees", "today"], None), (["--text", "-5 degrees today"], None),
                            (["--text", "-"], "-5 degrees today\n")):
            with self.subTest(args=args):
                out = self.out("t.mp4")
                r = run(["speak", self.tiny, "--out", out] + self.speech + args, stdin=stdin)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertGreater(probe(out, "a:0")[1], 0.5)  # about a second of speech, not silence
                os.unlink(out)

    def test_realtime_keeps_the_timeline_when_the_host_is_slow(self):
        # A display loop that sleeps 70 ms a round cannot show 25 frames a
        # second, whatever the machine: it must repeat pictures, drop late
        # frames, and still write a file whose picture matches its sound.
        for delay in ("0", "70"):
            with self.subTest(delay=delay):
                out = self.out("rt%s.mp4" % delay)
                r = run(["speak", self.tiny, "--out", out, "--wav", self.wav, "--realtime"] + self.speech,
                        env={"LECLI_TEST_PULL_DELAY_MS": delay})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check_speech_file(out, self.samples)
                if delay != "0":
                    self.assertIn("real time, FELL BEHIND", r.stdout)
                    self.assertNotIn("(real time)", r.stdout)
                    self.assertRegex(r.stdout, r"timing +[1-9]\d* frame\(s\) late \(dropped\), [1-9]\d* repeated")
                    self.assertIn("lecli: warning: fell behind real time", r.stderr)

    def test_signal_leaves_no_partial_file(self):
        # Each run is stopped once its temporary output exists, so mid-write.
        cases = [
            (signal.SIGTERM, ["render", self.tiny, "--out", self.out("sig.mp4"), "--frames", "1000000"]),
            (signal.SIGINT, ["render", self.tiny, "--out", self.out("sig.mp4"), "--frames", "1000000"]),
            (signal.SIGINT, ["speak", self.tiny, "--out", self.out("sig.mp4"), "--wav", self.wav, "--realtime",
                             "--sheet", self.out("sig.png")] + self.speech),
        ]
        for sig, args in cases:
            with self.subTest(sig=sig, command=args[0]):
                env = dict(os.environ)
                env.pop("LE_LOG_LEVEL", None)
                p = subprocess.Popen([LECLI] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
                # A run this test gave up on must not outlive it (it would render for hours).
                self.addCleanup(lambda p=p: p.poll() is not None or (p.kill(), p.communicate()))
                deadline = time.time() + 120
                while not glob.glob(os.path.join(self.tmp, ".sig.mp4.*")) and p.poll() is None:
                    self.assertLess(time.time(), deadline)
                    time.sleep(0.01)
                time.sleep(0.3)  # let it write some frames
                p.send_signal(sig)
                _, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertIn("interrupted by " + sig.name, err)
                self.assertFalse(os.path.exists(self.out("sig.mp4")))
                self.assertFalse(os.path.exists(self.out("sig.png")))
                self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    LECLI, FORGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
