#!/usr/bin/python3
"""Speech corpus for Quorvane's offline benchmarks and demos, built from Debian packages only.

Sources:
  * the telephone prompts of `asterisk-core-sounds-en-g722` and `asterisk-core-sounds-es-g722`
    (G.722, 16 kHz), decoded with ffmpeg;
  * a few sentences synthesised by `espeak-ng`.

Every clip is stored once in a cache outside the repository,
`${XDG_CACHE_HOME:-$HOME/.cache}/quorvane/corpus/`, as a 48 kHz mono float32 WAV file. Selection
is deterministic: the candidate files are sorted and drawn with a fixed seed, so two machines
with the same packages get the same clips.

Library use (from another script in tools/bench or elsewhere):

    sys.path.insert(0, "<repo>/tools/bench")
    import corpus
    clips = corpus.speech_clips(voice="en", count=4)            # list of Clip
    x = corpus.load_wav(clips[0].path)                          # float32 array, 48 kHz
    u = corpus.utterances(voice="es", count=2, seconds=6.0)     # prompts joined by short pauses
    corpus.write_wav("/tmp/out.wav", x)

Command line:
    corpus.py build            decode the default selection into the cache
    corpus.py list [--voice V] [--count N] [--seed S]
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

SAMPLE_RATE = 48000

# Debian package per prompt voice.
PACKAGES = {
    "en": "asterisk-core-sounds-en-g722",
    "es": "asterisk-core-sounds-es-g722",
}
VOICES = ("en", "es", "espeak")

# G.722 runs at 64 kbit/s: 8000 bytes per second, so a prompt's length is known before decoding.
G722_BYTES_PER_SECOND = 8000

# Name parts (split at "-", "_" and "/") that mark a prompt as silence, a tone, a beep or music.
_NON_SPEECH_WORDS = {"silence", "tone", "2tone", "beep", "beeperr", "music", "ring", "ringing", "dtmf", "click"}

# Sentences for espeak-ng: (espeak voice, text). Short, everyday, varied phonetics.
ESPEAK_SENTENCES = (
    ("en-us", "The quick brown fox jumps over the lazy dog near the riverbank."),
    ("en-gb+f3", "Please check that the microphone is switched on before the meeting starts."),
    ("en-us+m3", "She sells sea shells by the sea shore, and the shells she sells are surely seashells."),
    ("es", "El veloz murcielago hindu comia feliz cardillo y kiwi en la terraza."),
    ("en-gb", "Thursday's forecast brings heavy rain, strong wind and a chance of thunder."),
    ("es+f2", "Buenos dias, la reunion empieza a las nueve y media en la sala grande."),
    ("en-us+f2", "Could you repeat the last number, please? I think the line dropped for a second."),
    ("de", "Die Sitzung beginnt heute um zehn Uhr im kleinen Besprechungsraum."),
)


@dataclasses.dataclass(frozen=True)
class Clip:
    """One cached speech clip: 48 kHz mono float32 WAV."""

    name: str  # stable identifier, e.g. "en/agent-loginok"
    voice: str  # "en", "es" or "espeak"
    path: Path  # cached WAV file

    def load(self) -> np.ndarray:
        return load_wav(self.path)


# --- cache --------------------------------------------------------------------------------------

def cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "quorvane" / "corpus"


def _require(tool: str) -> str:
    path = shutil.which(tool)
    if not path:
        raise RuntimeError(f"'{tool}' is not installed (see scripts/deps/bench.apt)")
    return path


def require_espeak_variants(espeak: str, variants) -> None:
    """Refuses voice variants espeak-ng does not know ("+f3" or "f3"; "" is its default voice):
    it would speak them in its default voice without a word, and a typo would put a voice the
    training knows into a held-out set."""
    listing = subprocess.run([espeak, "--voices=variant"], check=True, capture_output=True,
                             text=True).stdout
    known = {w[3:] for w in listing.split() if w.startswith("!v/")}
    missing = sorted({v.lstrip("+") for v in variants if v} - known)
    if missing:
        raise RuntimeError(f"espeak-ng lacks the voice variant(s) {', '.join(missing)}")


def _atomic_write(path: Path, data: np.ndarray) -> None:
    """Writes through a temporary file so that concurrent users never read a half-written clip."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".tmp-", suffix=".wav")
    os.close(fd)
    try:
        write_wav(tmp, data)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def _ffmpeg_to_float(args: list[str]) -> np.ndarray:
    cmd = [_require("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", *args,
           "-ac", "1", "-ar", str(SAMPLE_RATE), "-f", "f32le", "-"]
    out = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype="<f4").astype(np.float32)


# --- WAV I/O ------------------------------------------------------------------------------------

def load_wav(path, expect_rate: int | None = SAMPLE_RATE) -> np.ndarray:
    """Reads a WAV file (PCM 16/24/32-bit or IEEE float 32/64-bit) as float32, channels averaged.

    Raises ValueError for anything that is not a well-formed WAV file or whose rate differs from
    `expect_rate` (pass None to accept any rate; then use load_wav_with_rate).
    """
    data, rate = load_wav_with_rate(path)
    if expect_rate is not None and rate != expect_rate:
        raise ValueError(f"{path}: sample rate {rate} Hz, expected {expect_rate} Hz")
    return data


def load_wav_with_rate(path) -> tuple[np.ndarray, int]:
    raw = Path(path).read_bytes()
    if len(raw) < 12 or raw[0:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    pos, fmt, payload = 12, None, None
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        body = raw[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            if len(body) < 16:
                raise ValueError(f"{path}: short fmt chunk")
            tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE and len(body) >= 26:  # WAVE_FORMAT_EXTENSIBLE: real tag in the GUID
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, align, bits)
        elif cid == b"data":
            payload = body  # a truncated data chunk is read as far as it goes
        pos += 8 + size + (size & 1)
    if fmt is None or payload is None:
        raise ValueError(f"{path}: missing fmt or data chunk")
    tag, channels, rate, align, bits = fmt
    if channels < 1 or rate < 1 or align != channels * (bits // 8) or bits % 8:
        raise ValueError(f"{path}: inconsistent format header")
    usable = len(payload) - len(payload) % align
    payload = payload[:usable]
    if tag == 3 and bits == 32:
        x = np.frombuffer(payload, dtype="<f4").astype(np.float32)
    elif tag == 3 and bits == 64:
        x = np.frombuffer(payload, dtype="<f8").astype(np.float32)
    elif tag == 1 and bits == 16:
        x = np.frombuffer(payload, dtype="<i2").astype(np.float32) / 32768.0
    elif tag == 1 and bits == 32:
        x = (np.frombuffer(payload, dtype="<i4").astype(np.float64) / 2147483648.0).astype(np.float32)
    elif tag == 1 and bits == 24:
        b = np.frombuffer(payload, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        x = (v / 8388608.0).astype(np.float32)
    else:
        raise ValueError(f"{path}: unsupported WAV encoding (tag {tag}, {bits} bits)")
    if channels > 1:
        x = x.reshape(-1, channels).mean(axis=1).astype(np.float32)
    return x, rate


def write_wav(path, data, rate: int = SAMPLE_RATE) -> None:
    """Writes a mono IEEE float32 WAV file."""
    x = np.ascontiguousarray(np.asarray(data, dtype="<f4").reshape(-1))
    payload = x.tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    fact = struct.pack("<I", x.size)
    header = (b"RIFF" + struct.pack("<I", 4 + (8 + len(fmt)) + (8 + len(fact)) + 8 + len(payload))
              + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
              + b"fact" + struct.pack("<I", len(fact)) + fact
              + b"data" + struct.pack("<I", len(payload)))
    with open(path, "wb") as f:
        f.write(header)
        f.write(payload)


# --- prompt sources -----------------------------------------------------------------------------

def package_prompts(voice: str) -> list[Path]:
    """All speech prompts of a voice's Debian package, sorted by path."""
    if voice not in PACKAGES:
        raise ValueError(f"unknown prompt voice '{voice}' (choose from {', '.join(PACKAGES)})")
    pkg = PACKAGES[voice]
    try:
        listing = subprocess.run(["dpkg", "-L", pkg], check=True, capture_output=True, text=True).stdout
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        raise RuntimeError(f"Debian package '{pkg}' is not installed (see scripts/deps/bench.apt)") from e
    files = []
    for line in listing.splitlines():
        p = Path(line.strip())
        if p.suffix != ".g722" or not p.is_file():
            continue
        if _NON_SPEECH_WORDS & set(re.split(r"[-_/]", str(p.with_suffix("")).lower())):
            continue
        files.append(p)
    return sorted(files)


def _prompt_seconds(path: Path) -> float:
    return path.stat().st_size / G722_BYTES_PER_SECOND


def _prompt_name(voice: str, path: Path) -> str:
    # Keep the sub-folder (e.g. "digits/7") so names stay unique across the package.
    parts = path.with_suffix("").parts
    for i, part in enumerate(parts):
        if part.endswith("_Allison") or part in ("en", "es", "en_US", "es_MX"):
            rel = parts[i + 1:]
            if rel:
                return voice + "/" + "/".join(rel)
    return voice + "/" + path.stem


def _decode_prompt(voice: str, src: Path) -> Clip:
    name = _prompt_name(voice, src)
    dst = cache_dir() / (name + ".wav")
    if not dst.is_file():
        x = _ffmpeg_to_float(["-f", "g722", "-i", str(src)])
        x = x - np.float32(x.mean()) if x.size else x  # G.722 decodes with a small DC offset
        _atomic_write(dst, x.astype(np.float32))
    return Clip(name=name, voice=voice, path=dst)


def _espeak_clip(index: int) -> Clip:
    espeak_voice, text = ESPEAK_SENTENCES[index]
    name = f"espeak/{index:02d}-{espeak_voice.replace('+', '-')}"
    dst = cache_dir() / (name + ".wav")
    if not dst.is_file():
        espeak = _require("espeak-ng")
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "tts.wav")
            subprocess.run([espeak, "-v", espeak_voice, "-s", "160", "-w", raw, text],
                           check=True, capture_output=True)
            x = _ffmpeg_to_float(["-i", raw])
        _atomic_write(dst, x)
    return Clip(name=name, voice="espeak", path=dst)


# --- public selection API -----------------------------------------------------------------------

def speech_clips(voice: str = "en", count: int = 8, seed: int = 1, min_seconds: float = 1.0,
                 max_seconds: float = 6.0, exclude: set[str] | None = None) -> list[Clip]:
    """Draws `count` distinct speech clips of one voice, deterministically.

    voice: "en" or "es" (telephone prompts, length limits apply) or "espeak" (synthesised
    sentences; at most len(ESPEAK_SENTENCES)). `exclude` holds clip names to skip, so that a caller
    can draw disjoint sets (e.g. target speech and babble).
    """
    if count < 0:
        raise ValueError("count must be >= 0")
    exclude = exclude or set()
    if voice == "espeak":
        order = list(range(len(ESPEAK_SENTENCES)))
        random.Random(seed).shuffle(order)
        clips = [_espeak_clip(i) for i in order]
        clips = [c for c in clips if c.name not in exclude]
        if count > len(clips):
            raise ValueError(f"only {len(clips)} espeak clips available, {count} requested")
        return clips[:count]
    candidates = [p for p in package_prompts(voice)
                  if min_seconds <= _prompt_seconds(p) <= max_seconds
                  and _prompt_name(voice, p) not in exclude]
    if count > len(candidates):
        raise ValueError(f"only {len(candidates)} '{voice}' prompts between {min_seconds} and "
                         f"{max_seconds} s, {count} requested")
    chosen = random.Random(seed).sample(candidates, count)
    return [_decode_prompt(voice, p) for p in chosen]


def utterances(voice: str = "en", count: int = 4, seconds: float = 6.0, seed: int = 1,
               exclude: set[str] | None = None) -> list[tuple[np.ndarray, list[str]]]:
    """Builds `count` speech signals of exactly `seconds` each, joining prompts with pauses.

    Each signal starts with 0.3-0.6 s of silence, then alternates prompts and 0.3-0.9 s pauses, and
    is cut or zero-padded to the exact length. The pauses give a benchmark places to measure
    residual noise. Returns (samples, names of the clips used). Prompts are not reused across the
    signals; the few espeak sentences are, once they run out.
    """
    n = int(round(seconds * SAMPLE_RATE))
    rng = random.Random(seed * 7919 + 17)
    per = max(2, int(seconds // 1.5) + 1)
    want = count * per
    if voice == "espeak":
        want = min(want, len(ESPEAK_SENTENCES) - len(exclude or ()))
    pool = speech_clips(voice=voice, count=want, seed=seed, exclude=exclude)
    out = []
    k = 0
    for _ in range(count):
        sig = np.zeros(n, dtype=np.float32)
        pos = int(rng.uniform(0.3, 0.6) * SAMPLE_RATE)
        used = []
        while pos < n - SAMPLE_RATE // 2:
            clip = pool[k % len(pool)]
            k += 1
            x = clip.load()
            take = min(x.size, n - pos)
            sig[pos:pos + take] = x[:take]
            used.append(clip.name)
            pos += take + int(rng.uniform(0.3, 0.9) * SAMPLE_RATE)
        out.append((sig, used))
    return out


def build_default(verbose: bool = True) -> list[Clip]:
    """Decodes the default selection used by the benchmarks: 24 en, 24 es, all espeak clips."""
    clips = (speech_clips("en", 24) + speech_clips("es", 24)
             + speech_clips("espeak", len(ESPEAK_SENTENCES)))
    if verbose:
        total = sum(load_wav(c.path).size for c in clips) / SAMPLE_RATE
        print(f"{len(clips)} clips, {total:.1f} s of speech in {cache_dir()}")
    return clips


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("build", help="decode the default selection into the cache")
    ls = sub.add_parser("list", help="print a selection (decoding it if needed)")
    ls.add_argument("--voice", default="en", choices=VOICES)
    ls.add_argument("--count", type=int, default=8)
    ls.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    try:
        if args.cmd == "build":
            build_default()
        else:
            for c in speech_clips(args.voice, args.count, args.seed):
                x = load_wav(c.path)
                print(f"{c.name:40s} {x.size / SAMPLE_RATE:5.2f} s  rms {np.sqrt(np.mean(x ** 2)):.4f}  {c.path}")
    except (RuntimeError, ValueError, subprocess.CalledProcessError) as e:
        print(f"corpus: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
