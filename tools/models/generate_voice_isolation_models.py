#!/usr/bin/python3
"""Writes the two voice-isolation models, enroll.onnx and chunk_int8_full.onnx, as ONNX graphs.

The voice-isolation session runs "enroll.onnx" once on the enrolled speech ("enroll" [1, N] at
16 kHz) and keeps its two results, "enroll_mag" and "context"; it then hands "chunk_int8_full.onnx"
each stretch of 16 kHz audio ("wav" [1, L], L a multiple of 128, the stream starting with a
256-sample reflected lead-in) together with those two results and the state "h", "c"
([6, 32, 256] each), and takes back (L - 512) / 128 + 1 frames of 512 samples ("frames") and the
next state ("h_out", "c_out"). It joins the frames by overlap-add with the squared periodic Hann
window as the normaliser and a scale of -0.5, so a frame here is -2 x Hann x (the enhanced frame).

Method (a speaker-conditioned harmonic mask; no trained network):

  Speaker description (enroll.onnx). Every 512-sample Hann frame (hop 128) of the enrollment
  gives a harmonic salience for 128 pitch candidates from 60 to 420 Hz (log-spaced, 1.5 % apart):
  the frame's magnitude spectrum, normalised to a mean of 1 below 6 kHz, weighted by a comb with
  Gaussian teeth at the candidate's harmonics (harmonic h weighted h^-0.5, up to 3 kHz) minus a
  comb at the half-way points between them, which keeps the octave-up and octave-down candidates
  below the true pitch. Voiced frames (a salience peak above a threshold) add their soft pitch
  posterior to a histogram, smoothed by a Gaussian about 6 % wide in pitch and scaled to a
  peak of 1: "context" [1, 128] is the speaker's pitch distribution. "enroll_mag" [1, 48] is the
  speaker's spectral shape: the mean and the spread (plus 0.3) over the voiced frames of 24
  mel-spaced log band energies (80 Hz to 7 kHz), each frame's own mean removed.

  Separation (chunk_int8_full.onnx). Per frame, the same salience and three readings of it:
    - the dominant voice: a pitch posterior that the enrolled distribution only nudges. Its
      pitch is implausible for the target where the enrollment had little of its voice, and the
      voice is foreign when the target's range explains under 49 % of the best salience;
    - the target: a posterior held inside the enrolled range (weight 4 on the log distribution),
      counted as voiced when its salience is high and the dominant voice is neither implausible
      nor foreign; its harmonics form a comb. The range is widened, within about 15 % of
      what the enrollment had, around the pitch the target had at the end of the previous chunk
      (kept in the state), so that a target gliding out of its enrolled range is followed
      rather than taken for another talker;
    - the other voice: a posterior held outside the (widened) range, on the spectrum that the
      target's comb leaves (so that the target's own octaves and sub-octaves do not pass for
      another voice), or the dominant voice itself when that was implausible or foreign, or a
      voiced frame whose spectral shape lies far from the enrolled one (mean squared distance
      in enrolled spreads above 3).
  The gain lowers the other voice's harmonics that are not the target's to 0.05 (up to 6 kHz)
  when they hold more than about 15 % of the frame's energy below 6 kHz, takes a frame in which
  only the other voice has sounded for three frames running to 0.1, and passes everything else:
  pauses, unvoiced sounds, the target's harmonics. All of this acts only once the graph is
  sure that another voice is there: the frames' evidence of another voice (a frame of the other
  voice alone, or its harmonics holding a real share of the frame) is averaged over about half a
  second, and the gain moves from 1 to the one above as that average crosses 0.08. Until then,
  at the stream's start and for a talker alone, everything passes. The gain is averaged with the
  previous frame's (weight 0.3). Finally every bin is lifted by the inverse of the roll-off of
  the stage's own 7.2 kHz resampling filters (at most x16), so that what passes keeps its level
  up to about 7.5 kHz. "h" carries from chunk to chunk the last gain (h[0, 0, :257]), the last
  two frame readings, the target's last pitch posterior and the averaged evidence of another
  voice; "c" passes through unchanged.

  Measured with tools/bench/isolation_bench.py (SI-SDR against the target; 42 pairs at 0 dB and
  the 7 targets alone; the figures of each step are in docs/benchmarks.md):
    - the resampling roll-off alone cost the target 2.3 dB through the chain with a mask of 1
      everywhere; the lift brings that to 1.3 dB (what remains is the speech above 8 kHz, which
      16 kHz processing cannot carry);
    - most of what the earlier form cost the target alone came from frames taken for another
      voice: pitch outside a narrow enrolled range (a question's rise), pitch breaks and onsets.
      Following the target's pitch from chunk to chunk and asking the other voice to sound alone
      for three frames before a frame falls keep those. The rest came from the comb of the
      "other voice" found in what the target's comb leaves: on the target alone that remainder
      (upper harmonics beside slightly misplaced teeth) looks like a voice just outside the
      range, but it holds only a few per cent of the frame's energy, so the comb now needs a
      real share of the energy (15 %) before it cuts. A higher salience threshold for the other
      voice instead kept the target as well but cost the voices of different ranges about 0.5 dB
      of their gain; keeping the other voice's pitch away from the target's own, or from half or a
      third of it, changed nothing and was dropped. Last, the readings of the other voice never
      quite reach 0 (sigmoids), which took a few per cent off every unvoiced frame of the target
      and none off its voiced ones; readings below 0.1 now count as none;
    - the spectral shape as frame evidence: a distant shape counting as another voice adds
      about 0.4 dB on voices of different ranges; used alone to lower frames, or to protect
      frames close to the enrolled shape, it cost more than it gave (a single frame's shape is
      a weak speaker cue: on clean speech of two talkers recorded alike it ranks the right one
      first in 4 to 7 frame pairs out of 10). Voices of the same pitch range stay unseparated
      (about 0 dB); see docs/benchmarks.md.

  Development and unseen voices. The constants above were chosen on the development voices of
  the benchmark (prompt voices and espeak-ng); its unseen set, Debian's Festival voices, is never
  used to choose one, and a change is kept only if it lifts that set too. Figures are SI-SDR
  gains at 0 dB (development / unseen) and, for a target alone, the loss through the chain:
    - measured before this round: all pairs +1.61 / +0.93 dB, cross sex +3.38 / +1.45 dB,
      target alone 1.18 / 4.63 dB lost;
    - acting only once another voice has been heard (presence_*; the time and the threshold
      chosen on the development voices): all pairs +1.54 / +0.86 dB, cross sex +3.21 / +1.36,
      target alone 0.59 / 3.92 dB lost. Kept: on the target alone the graph now costs about as
      much as a graph that passes everything (3.63 dB on the unseen set), for 0.07 dB of gain;
    - what remains of the target-alone loss is not the graph's. With every bin passed, the
      voices recorded with a wider band lose what lies above 8 kHz (3 to 6 dB), and what the
      stage's 63-tap interpolation leaves between 8 and 16 kHz (its images of the speech band,
      some 50 dB down, where these clean voices have nothing) makes the efficient denoiser's
      click detector (a frame is a click when most bins of 1-16 kHz rise 12 dB over the frames
      before) take loud syllables down, up to 9 dB on one voice. The speech band alone, or
      noise of that level up there, costs nothing; with the detector off the loss falls from
      3.9 to 2.6 dB on average. Fading the top of the model's band out (from 7.0 or 7.4 kHz)
      changed nothing and was dropped;
    - the presence gate on the development voices (all pairs / cross sex): over 1 s with
      thresholds 0.25, 0.12 and 0.06: +0.93 / +1.90, +1.40 / +2.89, +1.52 / +3.16 dB; over 0.5 s
      with 0.15 and 0.08: +1.42 / +2.95, +1.54 / +3.21 dB (kept: the last);
    - retuned on the development voices and kept, for lifting the unseen set too: a voicing
      threshold of 11 instead of 9 (all pairs +1.54 -> +1.66 / +0.86 -> +0.91 dB, cross sex
      +3.21 -> +3.48 / +1.36 -> +1.47 dB, target alone 0.55 / 3.94 dB lost);
    - retuned on the development voices and dropped: a plausible_scale of 6 (with the voicing
      threshold at 11, all pairs +1.74 / +1.00 dB, but the unseen targets alone lost 4.10 dB,
      0.9 dB more on one voice, the development ones nothing more: it harms a talker alone whom
      the tuning never saw); a plausible_scale of 4 (+1.80 / +1.11 dB, and several dB more off
      the targets alone in the stage); a range_weight of 6 (+1.61 / +0.94 dB, 1.1 dB more off
      the unseen targets alone in the stage); deeper floors (0.02 on the other voice's
      harmonics, 0.05 for a frame of it alone: +0.03 / +0.02 dB); a foreign_ratio of 0.55
      (+0.02 / +0.02 dB, 1.1 dB more off the unseen targets alone in the stage). Dropped on the
      development voices alone, for lowering them or lifting them by 0.05 dB at most: a
      range_weight of 2, a voicing threshold of 7, hold_frames of 1 or 3, a context_width of
      0.05, an other_share of 0.1, no spectral-shape evidence (-0.09 dB);
    - the denoiser's click detector then counts a bin only within 30 dB of its frame's mean
      (generate_denoiser_models.py): target alone 0.53 / 1.60 dB lost, the pairs as before
      (all +1.68 / +0.92 dB). What remains is the 16 kHz path: the three wide-band voices lose
      5.1 to 6.4 dB, the other seven gain 0.2 dB on average.

Usage: generate_voice_isolation_models.py OUTPUT_DIR [--variant NAME] [--param KEY=VALUE ...]
The variants write deliberately faulty models for tests (see VARIANTS).
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate_denoiser_models import Graph  # noqa: E402

OPSET = 13
SAMPLE_RATE = 16000
N_FFT = 512
HOP = 128
BINS = N_FFT // 2 + 1  # 257
STATE_SHAPE = [6, 32, 256]
EPS = 1e-9
MAX_HOLD = 8
TRACK_AT = 257 + MAX_HOLD  # state: h[0:257] gain, then the hold readings, then the target pitch
PRESENCE_AT = TRACK_AT + 128  # then how sure the graph is that another voice is present
MAX_FRAMES = 64  # frames one call may return (the session sends 5; the first chunk 4)

# Pitch candidates.
F0_MIN, F0_MAX, F0_COUNT = 60.0, 420.0, 128
COMB_TOP_HZ = 6000.0        # the comb's range (and the salience's normalising band)
TOOTH_HZ = 22.0             # width (sigma) of a comb tooth, about the Hann main lobe's core
SALIENCE_TOP_HZ = 3000.0    # harmonics counted in the salience

# Tuning (chosen on the benchmark set, tools/bench/isolation_bench.py).
PARAMS = {
    "posterior_sharpness": 0.5,   # softmax slope of the salience
    "prior_weight": 1.0,          # weight of log(enrolled distribution) for the dominant voice
    "range_weight": 4.0,          # the same for the target's and the other voice's pitch
    "voicing_threshold": 11.0,    # salience at which a frame counts as half voiced
    "other_threshold": 4.0,       # the same for the other voice, in the target's remainder
    "voicing_slope": 0.6,
    "plausible_scale": 8.0,       # enrolled-distribution weight that counts as certain
    "foreign_ratio": 0.49,        # target-range salience share below which a voice is foreign
    "comb_floor": 0.05,           # gain on the other voice's harmonics
    "foreign_floor": 0.1,         # gain of a frame in which only the other voice sounds
    "smoothing": 0.3,             # weight of the previous frame's gain
    "context_width": 0.03,        # pitch smoothing of the enrolled distribution (share of grid)
    "track_weight": 1.0,          # how far the previous chunk's target pitch widens the range
    "track_width": 0.04,          # its spread (share of the pitch grid)
    "track_reach": 0.07,          # how far beyond the enrolled range it may lead (share of grid)
    "dead_zone": 0.1,             # readings of the other voice below this count as none
    "other_share": 0.15,          # energy share on the other voice's harmonics needed to cut them
    "other_share_slope": 60.0,
    "hold_frames": 2,             # frames the other voice must sound alone before they fall
    "envelope_foreign": 3.0,      # envelope distance above which a voiced frame is foreign
    "envelope_slope": 4.0,
    "equaliser_cap": 16.0,        # largest lift of the resampling roll-off (16: +24 dB)
    "presence_on": 1.0,           # 1: act only once another voice has been heard for a while
    "presence_time": 0.5,         # seconds over which the evidence of another voice is averaged
    "presence_threshold": 0.08,   # averaged evidence at which the graph starts to act
    "presence_slope": 20.0,
}

VARIANTS = (
    "extra_output",        # chunk model with a fourth output
    "state_shape",         # chunk model whose "h" is [6, 32, 128]
    "short_frames",        # chunk model that returns one frame too few
    "context_mismatch",    # chunk model that expects a "context" of another rank
    "no_context",          # enrollment model without the "context" output
)


def candidates():
    return np.geomspace(F0_MIN, F0_MAX, F0_COUNT)


def dft_matrices():
    n = np.arange(N_FFT)[:, None]
    b = np.arange(BINS)[None, :]
    angle = 2.0 * np.pi * n * b / N_FFT
    return np.cos(angle).astype(np.float32), (-np.sin(angle)).astype(np.float32)


def idft_matrices():
    b = np.arange(BINS)[:, None]
    n = np.arange(N_FFT)[None, :]
    angle = 2.0 * np.pi * b * n / N_FFT
    weight = np.full((BINS, 1), 2.0)
    weight[0] = weight[-1] = 1.0
    return ((weight * np.cos(angle)) / N_FFT).astype(np.float32), \
        ((-weight * np.sin(angle)) / N_FFT).astype(np.float32)


def hann():
    k = np.arange(N_FFT)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * k / N_FFT)).astype(np.float32)


def bin_hz():
    return np.arange(BINS) * SAMPLE_RATE / N_FFT


def salience_comb():
    """[BINS, F0_COUNT]: teeth at the harmonics minus teeth half-way between them, harmonic h
    weighted by h^-0.5 (so that a candidate at half or a third of the pitch, which meets only
    every second or third harmonic, scores below the true pitch)."""
    f = bin_hz()
    out = np.zeros((BINS, F0_COUNT))
    for k, f0 in enumerate(candidates()):
        h = 1
        while h * f0 <= SALIENCE_TOP_HZ:
            out[:, k] += h ** -0.5 * (np.exp(-0.5 * ((f - h * f0) / TOOTH_HZ) ** 2)
                                      - np.exp(-0.5 * ((f - (h - 0.5) * f0) / TOOTH_HZ) ** 2))
            h += 1
    return out.astype(np.float32)


def mask_comb():
    """[F0_COUNT, BINS]: the comb gain for each candidate below COMB_TOP_HZ (teeth at the
    harmonics, capped at 1), 0 above."""
    f = bin_hz()
    out = np.zeros((F0_COUNT, BINS))
    for k, f0 in enumerate(candidates()):
        teeth = np.zeros(BINS)
        h = 1
        while h * f0 <= COMB_TOP_HZ + 2 * f0:
            teeth += np.exp(-0.5 * ((f - h * f0) / (TOOTH_HZ * 1.6)) ** 2)
            h += 1
        out[k] = np.minimum(teeth, 1.0) * (f <= COMB_TOP_HZ)
    return out.astype(np.float32)


ENVELOPE_BANDS = 24
ENVELOPE_TOP_HZ = 7000.0
ENVELOPE_FLOOR = 0.3        # added to each band's spread (log units), so no band dominates


def envelope_bank():
    """[BINS, ENVELOPE_BANDS]: triangular bands equally spaced on the mel scale, 80 Hz to
    ENVELOPE_TOP_HZ."""
    def mel(hz):
        return 2595.0 * np.log10(1.0 + hz / 700.0)
    edges = np.linspace(mel(80.0), mel(ENVELOPE_TOP_HZ), ENVELOPE_BANDS + 2)
    m = mel(bin_hz())
    out = np.zeros((BINS, ENVELOPE_BANDS))
    for b in range(ENVELOPE_BANDS):
        lo, mid, hi = edges[b:b + 3]
        out[:, b] = np.clip(np.minimum((m - lo) / (mid - lo), (hi - m) / (hi - mid)), 0.0, None)
    return out.astype(np.float32)


def envelope(g, power):
    """[F, BINS] power -> [F, ENVELOPE_BANDS] log band energies less their mean (the frame's
    spectral shape, independent of its level)."""
    bands = g.op("Log", g.add(g.op("MatMul", power, g.const(envelope_bank())), 1e-7))
    return g.sub(bands, g.op("ReduceMean", bands, axes=[1], keepdims=1))


def resampling_response():
    """[BINS]: the amplitude response |H(f)|^2 of the stage's 3:1 decimator and 1:3 interpolator
    together (one 63-tap Hamming-windowed sinc, cut-off 7.2 kHz at 48 kHz, unit gain at 0 Hz)
    at the chunk model's bins."""
    i = np.arange(63)
    k = i - 31
    taps = np.where(k == 0, 0.3, np.sin(0.3 * np.pi * k) / (np.pi * np.where(k == 0, 1, k)))
    taps = taps * (0.54 - 0.46 * np.cos(2.0 * np.pi * i / 62))
    taps /= taps.sum()
    response = np.exp(-2j * np.pi * np.outer(bin_hz() / 48000.0, i)) @ taps
    return np.abs(response) ** 2


def frames_of(g, wav):
    """[1, L] -> [F, 512] frames with hop 128, F = (L - 512) // 128 + 1."""
    signal = g.op("Squeeze", wav, g.ints([0]))
    length = g.op("Shape", signal)
    count = g.op("Add", g.op("Div", g.op("Sub", length, g.ints([N_FFT])), g.ints([HOP])),
                 g.ints([1]))
    starts = g.op("Mul", g.op("Range", g.op("Squeeze", g.ints([0]), g.ints([0])),
                              g.op("Squeeze", count, g.ints([0])),
                              g.op("Squeeze", g.ints([1]), g.ints([0]))), g.ints([HOP]))
    index = g.op("Add", g.op("Unsqueeze", starts, g.ints([1])),
                 g.const(np.arange(N_FFT, dtype=np.int64)[None, :], np.int64))
    return g.op("Gather", signal, index, axis=0)


def spectrum(g, frames):
    cos, sin = dft_matrices()
    windowed = g.mul(frames, g.const(hann()[None, :]))
    re = g.op("MatMul", windowed, g.const(cos))
    im = g.op("MatMul", windowed, g.const(sin))
    power = g.add(g.add(g.mul(re, re), g.mul(im, im)), EPS)
    return re, im, power


def salience(g, power, part=None):
    """[F, BINS] power -> [F, F0_COUNT] salience (of `part`, a share [F, BINS] of the magnitude,
    when given; normalised by the whole frame's magnitude)."""
    magnitude = g.op("Sqrt", power)
    band = (bin_hz() <= COMB_TOP_HZ).astype(np.float32)
    total = g.op("ReduceSum", g.mul(magnitude, g.const(band[None, :] / band.sum())), g.ints([1]),
                 keepdims=1)
    if part is not None:
        magnitude = g.mul(magnitude, part)
    normalised = g.div(magnitude, g.add(total, 1e-6))
    return g.op("MatMul", normalised, g.const(salience_comb()))


def voicing(g, value):
    return g.op("Sigmoid", g.mul(g.sub(value, PARAMS["voicing_threshold"]),
                                 PARAMS["voicing_slope"]))


def enroll_graph(variant):
    g = Graph()
    frames = frames_of(g, "enroll")
    _, _, power = spectrum(g, frames)
    sal = salience(g, power)
    posterior = g.op("Softmax", g.mul(sal, PARAMS["posterior_sharpness"]), axis=1)
    voiced = voicing(g, g.op("ReduceMax", sal, axes=[1], keepdims=1))  # [F, 1]
    weight_sum = g.add(g.op("ReduceSum", voiced, g.ints([0]), keepdims=1), 1e-6)
    histogram = g.div(g.op("ReduceSum", g.mul(posterior, voiced), g.ints([0]), keepdims=1),
                      weight_sum)  # [1, K]
    # Smoothed over neighbouring candidates (sigma about 8 % in pitch), scaled to a peak of 1.
    k = np.arange(F0_COUNT)
    width = PARAMS["context_width"] * F0_COUNT
    smoothing = np.exp(-0.5 * ((k[:, None] - k[None, :]) / width) ** 2).astype(np.float32)
    smoothed = g.op("MatMul", histogram, g.const(smoothing))
    peak = g.op("ReduceMax", smoothed, axes=[1], keepdims=1)
    g.op("Div", smoothed, g.add(peak, 1e-9), output="context")
    # The spectral shape of the voiced frames: the mean and the spread of each band.
    shape = envelope(g, power)  # [F, B]
    mean = g.div(g.op("ReduceSum", g.mul(shape, voiced), g.ints([0]), keepdims=1), weight_sum)
    deviation = g.sub(shape, mean)
    spread = g.op("Sqrt", g.div(g.op("ReduceSum", g.mul(g.mul(deviation, deviation), voiced),
                                     g.ints([0]), keepdims=1), weight_sum))
    g.op("Concat", mean, g.add(spread, ENVELOPE_FLOOR), axis=1, output="enroll_mag")

    outputs = [helper.make_tensor_value_info("enroll_mag", TensorProto.FLOAT,
                                             [1, 2 * ENVELOPE_BANDS])]
    if variant != "no_context":
        outputs.append(helper.make_tensor_value_info("context", TensorProto.FLOAT, [1, F0_COUNT]))
    else:
        g.nodes = [n for n in g.nodes if "context" not in n.output]
    graph = helper.make_graph(
        g.nodes, "enroll",
        [helper.make_tensor_value_info("enroll", TensorProto.FLOAT, [1, "N"])],
        outputs, g.initializers)
    return graph


def chunk_graph(variant):
    g = Graph()
    frames = frames_of(g, "wav")
    if variant == "short_frames":
        frames = g.op("Slice", frames, g.ints([1]), g.ints([1 << 30]), g.ints([0]))
    re, im, power = spectrum(g, frames)
    sal = salience(g, power)  # [F, K]

    context = "context"
    if variant == "context_mismatch":
        context = g.op("Reshape", "context", g.ints([1, F0_COUNT]))
    h_flat = g.op("Reshape", "h", g.ints([-1]))
    # The target's pitch where the previous chunk left it (its posterior times its voicing, at
    # h[TRACK_AT:]) widens the enrolled range around it, so that a voice gliding out of the range
    # it had while enrolling is still followed.
    if PARAMS["track_weight"] > 0:
        last_track = g.op("Unsqueeze", g.slice1d(h_flat, TRACK_AT, TRACK_AT + F0_COUNT),
                          g.ints([0]))  # [1, K]
        k = np.arange(F0_COUNT)
        width = PARAMS["track_width"] * F0_COUNT
        near = np.exp(-0.5 * ((k[:, None] - k[None, :]) / width) ** 2).astype(np.float32)
        spread_track = g.op("MatMul", last_track, g.const(near))
        peak = g.op("ReduceMax", spread_track, axes=[1], keepdims=1)
        voiced_before = g.op("ReduceSum", last_track, g.ints([1]), keepdims=1)
        track = g.mul(g.div(spread_track, g.add(peak, 1e-9)), voiced_before)
        # ... but only near the range: the enrolled distribution widened by track_reach.
        reach = PARAMS["track_reach"] * F0_COUNT
        zone = np.exp(-0.5 * ((k[:, None] - k[None, :]) / reach) ** 2).astype(np.float32)
        nearby = g.op("MatMul", context, g.const(zone))
        nearby = g.div(nearby, g.add(g.op("ReduceMax", nearby, axes=[1], keepdims=1), 1e-9))
        track = g.mul(track, nearby)
        context = g.max(context, g.mul(track, PARAMS["track_weight"]))
    prior = g.add(context, 1e-3)  # [1, K], peak 1

    # The dominant voice: a pitch posterior that the enrolled distribution only nudges. Its pitch
    # is implausible for the target when it lies where the enrollment had little of its voice,
    # and foreign when the target's range explains clearly less than the best candidate does.
    score = g.add(g.mul(sal, PARAMS["posterior_sharpness"]),
                  g.mul(g.op("Log", prior), PARAMS["prior_weight"]))
    posterior = g.op("Softmax", score, axis=1)  # [F, K]
    expected = g.op("ReduceSum", g.mul(posterior, sal), g.ints([1]), keepdims=1)  # [F, 1]
    plausible = g.op("ReduceSum", g.mul(posterior, context), g.ints([1]), keepdims=1)
    plausible = g.min(g.mul(plausible, PARAMS["plausible_scale"]), 1.0)
    best = g.op("ReduceMax", sal, axes=[1], keepdims=1)  # [F, 1]
    anyone = voicing(g, best)
    ratio = g.div(g.op("Relu", expected), g.add(g.op("Relu", best), 1e-3))
    foreignness = g.op("Sigmoid", g.mul(g.sub(PARAMS["foreign_ratio"], ratio), 12.0))

    # Two pitches: the target's, held inside its enrolled range, and another voice's, held
    # outside it and found in what the target's harmonics leave of the spectrum.
    weight = PARAMS["range_weight"]
    p_in = g.op("Softmax", g.add(g.mul(sal, PARAMS["posterior_sharpness"]),
                                 g.mul(g.op("Log", prior), weight)), axis=1)
    c_in = g.op("MatMul", p_in, g.const(mask_comb()))  # the target's harmonics [F, BINS]
    v_in = voicing(g, g.op("ReduceSum", g.mul(p_in, sal), g.ints([1]), keepdims=1))
    v_in = g.mul(g.mul(v_in, g.sub(1.0, foreignness)), plausible)
    sal_out = salience(g, power, g.sub(1.0, c_in))
    outside = g.op("Log", g.add(g.sub(1.0, context), 1e-3))
    score_out = g.add(g.mul(sal_out, PARAMS["posterior_sharpness"]), g.mul(outside, weight))
    p_out = g.op("Softmax", score_out, axis=1)
    c_out = g.op("MatMul", p_out, g.const(mask_comb()))  # the other voice's harmonics
    s_out = g.op("ReduceSum", g.mul(p_out, sal_out), g.ints([1]), keepdims=1)
    v_out = g.op("Sigmoid", g.mul(g.sub(s_out, PARAMS["other_threshold"]),
                                  PARAMS["voicing_slope"]))
    v_out = g.max(v_out, g.mul(anyone, g.max(foreignness, g.sub(1.0, plausible))))

    # The frame's spectral shape against the enrolled one: a voiced frame far from it is another
    # voice's whatever its pitch.
    b = ENVELOPE_BANDS
    mean = g.op("Slice", "enroll_mag", g.ints([0]), g.ints([b]), g.ints([1]))
    spread = g.op("Slice", "enroll_mag", g.ints([b]), g.ints([2 * b]), g.ints([1]))
    z = g.div(g.sub(envelope(g, power), mean), spread)
    distance = g.op("ReduceMean", g.mul(z, z), axes=[1], keepdims=1)  # [F, 1]
    slope = PARAMS["envelope_slope"]
    differs = g.op("Sigmoid", g.mul(g.sub(distance, PARAMS["envelope_foreign"]), slope))
    v_out = g.max(v_out, g.mul(anyone, differs))
    # The sigmoids never quite reach 0: without a dead zone every frame would lose a few per
    # cent, more in some frames than in others.
    dead = PARAMS["dead_zone"]
    if dead > 0:
        v_out = g.div(g.op("Relu", g.sub(v_out, dead)), 1.0 - dead)

    # Bins on the other voice's harmonics that are not the target's fall towards a floor; a
    # frame in which only the other voice sounds falls to a lower one; the rest passes.
    other = g.mul(g.mul(v_out, c_out), g.sub(1.0, g.mul(v_in, c_in)))
    # Another voice holds a real share of the frame's energy on its own harmonics; a few per
    # cent there is what the target leaves beside its own comb, and cutting it only hurts.
    if PARAMS["other_share"] > 0:
        band = g.const((bin_hz() <= COMB_TOP_HZ).astype(np.float32)[None, :])
        total = g.op("ReduceSum", g.mul(power, band), g.ints([1]), keepdims=1)
        held_by_other = g.op("ReduceSum", g.mul(g.mul(power, band), other), g.ints([1]),
                             keepdims=1)
        share = g.div(held_by_other, g.add(total, 1e-9))
        share_gate = g.op("Sigmoid", g.mul(g.sub(share, PARAMS["other_share"]),
                                           PARAMS["other_share_slope"]))
        other = g.mul(other, share_gate)
    else:
        share_gate = g.const(np.ones((1, 1), np.float32))
    gain = g.sub(1.0, g.mul(other, 1.0 - PARAMS["comb_floor"]))
    alone = g.mul(v_out, g.sub(1.0, v_in))
    evidence = g.max(alone, g.mul(v_out, share_gate))  # [F, 1]: another voice in this frame
    # A frame is taken for the other voice's alone once that has held for hold_frames frames
    # (a single odd frame of the target's, an onset or a pitch break, is not); the previous
    # chunk's last readings come from the state (after the gain, at h[BINS:]).
    hold = int(PARAMS["hold_frames"])
    assert 0 <= hold <= MAX_HOLD
    held_tail = None
    if hold > 0:
        earlier = g.op("Unsqueeze", g.slice1d(h_flat, BINS, BINS + hold), g.ints([1]))
        run = g.op("Concat", earlier, alone, axis=0)  # [hold + F, 1]
        frames_n = g.op("Slice", g.op("Shape", alone), g.ints([0]), g.ints([1]), g.ints([0]))
        held = alone
        for i in range(hold):
            part = g.op("Slice", run, g.ints([i]), g.op("Add", frames_n, g.ints([i])),
                        g.ints([0]))
            held = g.min(held, part)
        held_tail = g.op("Reshape", g.op("Slice", run, g.ints([-hold]), g.ints([1 << 30]),
                                         g.ints([0])), g.ints([-1]))
        alone = held
    gain = g.mul(gain, g.sub(1.0, g.mul(alone, 1.0 - PARAMS["foreign_floor"])))
    gain = g.op("Clip", gain, g.const(0.0), g.const(1.0))

    # Acting only once another voice has been heard for a while: the evidence of the frames is
    # averaged over presence_time (a leaky average carried from chunk to chunk at
    # h[PRESENCE_AT]), and the gain moves from 1 (pass) to the one above as that average
    # crosses presence_threshold. A lone talker's odd frames that look like another voice's
    # then cost nothing; the stream starts passing.
    presence_tail = None
    if PARAMS["presence_on"] > 0:
        decay = float(np.exp(-HOP / SAMPLE_RATE / PARAMS["presence_time"]))
        f = np.arange(MAX_FRAMES)
        weights = np.where(f[:, None] >= f[None, :],
                           (1.0 - decay) * decay ** np.maximum(f[:, None] - f[None, :], 0), 0.0)
        frames_n = g.op("Slice", g.op("Shape", evidence), g.ints([0]), g.ints([1]), g.ints([0]))
        square = g.op("Concat", frames_n, frames_n, axis=0)
        weights = g.op("Slice", g.const(weights.astype(np.float32)), g.ints([0, 0]), square,
                       g.ints([0, 1]))
        carried = g.op("Slice", g.const((decay ** (f + 1.0)).astype(np.float32)[:, None]),
                       g.ints([0]), frames_n, g.ints([0]))
        before = g.op("Unsqueeze", g.slice1d(h_flat, PRESENCE_AT, PRESENCE_AT + 1), g.ints([0]))
        presence = g.add(g.op("MatMul", weights, evidence), g.mul(carried, before))  # [F, 1]
        presence_tail = g.op("Reshape", g.op("Slice", presence, g.ints([-1]), g.ints([1 << 30]),
                                             g.ints([0])), g.ints([-1]))
        sure = g.op("Sigmoid", g.mul(g.sub(presence, PARAMS["presence_threshold"]),
                                     PARAMS["presence_slope"]))
        sure = g.div(g.op("Relu", g.sub(sure, 0.02)), 0.98)
        gain = g.sub(1.0, g.mul(sure, g.sub(1.0, gain)))

    # Averaged with the previous frame's gain; the last frame's gain goes to the next chunk.
    previous = g.op("Unsqueeze", g.slice1d(h_flat, 0, BINS), g.ints([0]))  # [1, BINS]
    earlier = g.op("Concat", previous, gain, axis=0)
    count = g.op("Shape", gain)
    frame_count = g.op("Slice", count, g.ints([0]), g.ints([1]), g.ints([0]))
    shifted = g.op("Slice", earlier, g.ints([0]), frame_count, g.ints([0]))
    # The state starts at zero: an all-zero previous gain (the stream's start) counts as 1.
    started = g.op("Cast", g.op("Greater", g.op("ReduceSum", h_flat, g.ints([0]), keepdims=1),
                                g.const(0.0)), to=TensorProto.FLOAT)
    shifted = g.add(g.mul(shifted, started), g.sub(1.0, started))
    s = PARAMS["smoothing"]
    smoothed = g.add(g.mul(gain, 1.0 - s), g.mul(shifted, s))
    last = g.op("Slice", gain, g.ints([-1]), g.ints([1 << 30]), g.ints([0]))  # [1, BINS]
    # Keep the stored gain strictly positive so that "started" holds.
    kept = [g.op("Reshape", g.max(last, 1e-4), g.ints([-1]))]
    if held_tail is not None:
        kept.append(held_tail)
    used = BINS + hold
    if PARAMS["track_weight"] > 0:
        if used < TRACK_AT:
            kept.append(g.slice1d(h_flat, used, TRACK_AT))
        last_in = g.op("Slice", g.mul(p_in, v_in), g.ints([-1]), g.ints([1 << 30]), g.ints([0]))
        kept.append(g.op("Reshape", last_in, g.ints([-1])))
        used = TRACK_AT + F0_COUNT
    if presence_tail is not None:
        if used < PRESENCE_AT:
            kept.append(g.slice1d(h_flat, used, PRESENCE_AT))
        kept.append(presence_tail)
        used = PRESENCE_AT + 1
    stored = g.op("Concat", *kept, g.slice1d(h_flat, used, int(np.prod(STATE_SHAPE))), axis=0)
    g.op("Reshape", stored, g.ints(STATE_SHAPE), output="h_out")
    g.op("Identity", "c", output="c_out")

    # The resampling around the model rolls the top of the band off (-8 dB at 7 kHz); the model
    # lifts it back by the inverse of that roll-off, by at most equaliser_cap.
    lift = np.minimum(1.0 / np.maximum(resampling_response(), 1e-9), PARAMS["equaliser_cap"])
    smoothed = g.mul(smoothed, g.const(lift.astype(np.float32)[None, :]))

    icos, isin = idft_matrices()
    enhanced = g.add(g.op("MatMul", g.mul(re, smoothed), g.const(icos)),
                     g.op("MatMul", g.mul(im, smoothed), g.const(isin)))
    g.op("Mul", enhanced, g.const(-2.0 * hann()[None, :]), output="frames")

    state = STATE_SHAPE if variant != "state_shape" else [6, 32, 128]
    context_shape = [1, F0_COUNT] if variant != "context_mismatch" else [1, 1, F0_COUNT]
    inputs = [
        helper.make_tensor_value_info("wav", TensorProto.FLOAT, [1, "L"]),
        helper.make_tensor_value_info("enroll_mag", TensorProto.FLOAT, [1, 2 * ENVELOPE_BANDS]),
        helper.make_tensor_value_info("context", TensorProto.FLOAT, context_shape),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, state),
        helper.make_tensor_value_info("c", TensorProto.FLOAT, STATE_SHAPE),
    ]
    outputs = [
        helper.make_tensor_value_info("frames", TensorProto.FLOAT, ["F", N_FFT]),
        helper.make_tensor_value_info("h_out", TensorProto.FLOAT, STATE_SHAPE),
        helper.make_tensor_value_info("c_out", TensorProto.FLOAT, STATE_SHAPE),
    ]
    if variant == "extra_output":
        g.op("Identity", "enroll_mag", output="spare")
        outputs.append(helper.make_tensor_value_info("spare", TensorProto.FLOAT,
                                                     [1, 2 * ENVELOPE_BANDS]))
    return helper.make_graph(g.nodes, "chunk", inputs, outputs, g.initializers)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quorvane")
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("output_dir")
    parser.add_argument("--variant", choices=VARIANTS)
    parser.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                        help="override a tuning value (for measuring alternatives)")
    args = parser.parse_args()
    for item in args.param:
        key, value = item.split("=", 1)
        if key not in PARAMS:
            parser.error(f"unknown parameter {key}")
        PARAMS[key] = float(value)
    os.makedirs(args.output_dir, exist_ok=True)
    save(enroll_graph(args.variant), os.path.join(args.output_dir, "enroll.onnx"))
    save(chunk_graph(args.variant), os.path.join(args.output_dir, "chunk_int8_full.onnx"))


if __name__ == "__main__":
    main()
