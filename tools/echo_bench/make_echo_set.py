#!/usr/bin/python3
"""Builds the echo set of the echo benchmark from the speech corpus.

Each case is a 30-second scene at 48 kHz mono, from the Debian speech prompts of the corpus
(tools/bench/corpus.py), one speaker on each side:
  render.wav   what the speakers play: speech of one voice (the far end)
  capture.wav  what the microphone hears: the render through a synthetic room response,
               20-80 ms late, plus near-end speech of another voice, plus low noise
  nearend.wav  the near-end speech alone, as it appears in the capture
  segments.json  the far-end-only, double-talk and near-end-only stretches (sample indices)

Usage: make_echo_set.py OUTPUT_FOLDER [--cases N] [--seed S]
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import corpus  # noqa: E402  (tools/bench/corpus.py: the decoded speech corpus)

RATE = 48000
SECONDS = 30
# Scene layout in seconds: who talks when. The render stops 0.5 s before the near-end-only
# stretch is measured, so that the room's echo tail has died away.
FAR_ONLY = [(0.0, 10.0), (18.0, 22.0), (28.5, 30.0)]
DOUBLE_TALK = [(10.0, 18.0)]
NEAR_ONLY = [(22.5, 28.0)]
RENDER_ACTIVE = [(0.0, 22.0), (28.0, 30.0)]
NEAR_ACTIVE = [(10.0, 18.0), (22.0, 28.0)]

RENDER_RMS_DBFS = -20.0
NEAR_RMS_DBFS = -28.0
NOISE_RMS_DBFS = -65.0


def write_wav(path, samples):
    """Mono 48 kHz 32-bit float WAV."""
    data = np.asarray(samples, dtype="<f4").tobytes()
    header = b"RIFF" + struct.pack("<I", 4 + 26 + 8 + len(data)) + b"WAVE"
    fmt = b"fmt " + struct.pack("<IHHIIHHH", 18, 3, 1, RATE, RATE * 4, 4, 32, 0)
    with open(path, "wb") as f:
        f.write(header + fmt + b"data" + struct.pack("<I", len(data)) + data)


def rms_db(x):
    return 10.0 * np.log10(np.mean(np.square(x, dtype=np.float64)) + 1e-20)


def fill(voice, spans, rng, total):
    """Lays utterances of one voice end to end (with short pauses) over the given spans."""
    out = np.zeros(total, dtype=np.float64)
    for start, end in spans:
        pos, stop = int(start * RATE), int(end * RATE)
        while pos < stop:
            utterance = voice[rng.integers(len(voice))]
            n = min(len(utterance), stop - pos)
            out[pos:pos + n] = utterance[:n]
            pos += n + int(rng.uniform(0.1, 0.4) * RATE)
    return out


def room_response(delay_ms, rng):
    """Direct path after delay_ms, then an exponentially decaying diffuse tail (RT60 0.25 s)."""
    rt60 = 0.25
    length = int((delay_ms / 1000.0 + rt60) * RATE)
    h = np.zeros(length)
    d = int(delay_ms * RATE / 1000)
    h[d] = 1.0
    t = np.arange(length - d - 48) / RATE
    tail = rng.standard_normal(len(t)) * np.exp(-6.9 * t / rt60)
    # Soften the tail's top end: walls absorb high frequencies first.
    tail = np.convolve(tail, np.ones(4) / 4.0, mode="same")
    tail *= 0.7 / np.sqrt(np.sum(tail**2))  # direct-to-reverberant ratio about 3 dB
    h[d + 48:] += tail
    return h * 0.35  # echo path loss about 9 dB


def scale_to(x, dbfs):
    level = rms_db(x[np.abs(x) > 1e-4]) if np.any(np.abs(x) > 1e-4) else -200.0
    return x * 10 ** ((dbfs - level) / 20.0)


def make_case(folder, far_voice, near_voice, delay_ms, rng):
    total = SECONDS * RATE
    render = scale_to(fill(far_voice, RENDER_ACTIVE, rng, total), RENDER_RMS_DBFS)
    near = scale_to(fill(near_voice, NEAR_ACTIVE, rng, total), NEAR_RMS_DBFS)
    echo = np.convolve(render, room_response(delay_ms, rng))[:total]
    noise = rng.standard_normal(total) * 10 ** (NOISE_RMS_DBFS / 20.0)
    capture = echo + near + noise
    peak = max(np.max(np.abs(capture)), np.max(np.abs(render)))
    if peak > 0.99:
        gain = 0.99 / peak
        render, capture, near = render * gain, capture * gain, near * gain
    os.makedirs(folder, exist_ok=True)
    write_wav(os.path.join(folder, "render.wav"), render)
    write_wav(os.path.join(folder, "capture.wav"), capture)
    write_wav(os.path.join(folder, "nearend.wav"), near)
    segments = []
    for kind, spans in (("far", FAR_ONLY), ("double", DOUBLE_TALK), ("near", NEAR_ONLY)):
        for start, end in spans:
            segments.append({"kind": kind, "start": int(start * RATE), "end": int(end * RATE)})
    segments.sort(key=lambda s: s["start"])
    with open(os.path.join(folder, "segments.json"), "w") as f:
        json.dump({"echo_delay_ms": delay_ms,
                   "echo_level_db": round(rms_db(echo) - rms_db(render), 1),
                   "segments": segments}, f, indent=2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--cases", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    far_voice, near_voice = load_voices(args.seed)
    delays = np.linspace(20, 80, args.cases) if args.cases > 1 else [50]
    for i, delay in enumerate(delays):
        make_case(os.path.join(args.output, f"case{i + 1}-{int(delay)}ms"), far_voice, near_voice,
                  int(delay), rng)
    print(f"{args.cases} echo cases in {args.output}")


def load_voices(seed):
    """Prompts of two different speakers: English for the far end, Spanish for the near end."""
    far = [clip.load().astype(np.float64) for clip in corpus.speech_clips("en", 24, seed=seed)]
    near = [clip.load().astype(np.float64) for clip in corpus.speech_clips("es", 24, seed=seed)]
    return far, near


if __name__ == "__main__":
    main()
