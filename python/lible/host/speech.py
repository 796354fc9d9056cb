"""Text to 16 kHz speech with espeak-ng (resampled by sox)."""
import subprocess

import numpy as np

MAX_CHARS = 600


class SpeechError(Exception):
    pass


def synthesize(text, timeout=60.0):
    """int16 mono PCM at 16 kHz for `text`. The text goes to espeak-ng on its
    standard input, so nothing in it can be taken for an option."""
    try:
        tts = subprocess.Popen(["espeak-ng", "--stdin", "--stdout"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise SpeechError(f"cannot run espeak-ng: {e}") from e
    try:
        rs = subprocess.Popen(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
                               "-c", "1", "-"], stdin=tts.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        tts.kill()
        tts.wait()
        raise SpeechError(f"cannot run sox: {e}") from e
    tts.stdout.close()  # sox owns the pipe now; espeak-ng sees EPIPE if sox dies
    try:
        tts.stdin.write(text.encode("utf-8"))
        tts.stdin.close()
    except BrokenPipeError:
        pass
    try:
        raw, rs_err = rs.communicate(timeout=timeout)
        tts_err = tts.stderr.read()
        tts.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        rs.kill()
        tts.kill()
        rs.wait()
        tts.wait()
        raise SpeechError(f"speech synthesis took longer than {timeout:g} s")
    finally:
        tts.stderr.close()
    if tts.returncode != 0:
        raise SpeechError(f"espeak-ng failed ({tts.returncode}): {tts_err.decode(errors='replace').strip()}")
    if rs.returncode != 0:
        raise SpeechError(f"sox failed ({rs.returncode}): {rs_err.decode(errors='replace').strip()}")
    return np.frombuffer(raw[:len(raw) // 2 * 2], dtype="<i2").astype(np.int16)
