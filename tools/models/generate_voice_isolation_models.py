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
  posterior to a histogram, smoothed by a Gaussian about 8 % wide in pitch and scaled to a
  peak of 1: "context" [1, 128] is the speaker's pitch distribution. "enroll_mag" [1, 257] is
  the long-term log power spectrum of the voiced frames (part of the description; the chunk
  model does not use it: matching each frame's harmonic envelope against it was measured and
  moved nothing).

  Separation (chunk_int8_full.onnx). Per frame, the same salience and three readings of it:
    - the dominant voice: a pitch posterior that the enrolled distribution only nudges. Its
      pitch is implausible for the target where the enrollment had little of its voice, and the
      voice is foreign when the target's range explains under 60 % of the best salience;
    - the target: a posterior held inside the enrolled range (weight 3 on the log distribution),
      counted as voiced when its salience is high and the dominant voice is neither implausible
      nor foreign; its harmonics form a comb;
    - the other voice: a posterior held outside the enrolled range, on the spectrum that the
      target's comb leaves (so that the target's own octaves and sub-octaves do not pass for
      another voice), or the dominant voice itself when that was implausible or foreign.
  The gain lowers the other voice's harmonics that are not the target's to 0.1 (up to 6 kHz),
  takes a frame in which only the other voice sounds to 0.05, and passes everything else:
  pauses, unvoiced sounds, the target's harmonics. The gain is averaged with the previous
  frame's gain, which the state carries from chunk to chunk in "h" (h[0, 0, :257]); "c" passes
  through unchanged.

  Measured with tools/bench/isolation_bench.py (SI-SDR against the target at 0 dB): this
  two-pitch form kept the gain of a plain comb at the target's pitch on voices of different
  ranges (about +4 dB) while costing the target alone much less (about 24 dB SI-SDR instead of
  16); most of the gain comes from the frames the pitch range rules out. Separating two voices
  of the same pitch range by pitch alone does not work (about 0 dB); see the README.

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

# Pitch candidates.
F0_MIN, F0_MAX, F0_COUNT = 60.0, 420.0, 128
COMB_TOP_HZ = 6000.0        # the comb's range (and the salience's normalising band)
TOOTH_HZ = 22.0             # width (sigma) of a comb tooth, about the Hann main lobe's core
SALIENCE_TOP_HZ = 3000.0    # harmonics counted in the salience

# Tuning (chosen on the benchmark set, tools/bench/isolation_bench.py).
PARAMS = {
    "posterior_sharpness": 0.5,   # softmax slope of the salience
    "prior_weight": 1.0,          # weight of log(enrolled distribution) for the dominant voice
    "range_weight": 3.0,          # the same for the target's and the other voice's pitch
    "voicing_threshold": 8.0,     # salience at which a frame counts as half voiced
    "other_threshold": 4.0,       # the same for the other voice, in the target's remainder
    "voicing_slope": 0.6,
    "plausible_scale": 4.0,       # enrolled-distribution weight that counts as certain
    "foreign_ratio": 0.6,         # target-range salience share below which a voice is foreign
    "comb_floor": 0.1,            # gain on the other voice's harmonics
    "foreign_floor": 0.05,        # gain of a frame in which only the other voice sounds
    "smoothing": 0.5,             # weight of the previous frame's gain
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
    width = 0.04 * F0_COUNT
    smoothing = np.exp(-0.5 * ((k[:, None] - k[None, :]) / width) ** 2).astype(np.float32)
    smoothed = g.op("MatMul", histogram, g.const(smoothing))
    peak = g.op("ReduceMax", smoothed, axes=[1], keepdims=1)
    g.op("Div", smoothed, g.add(peak, 1e-9), output="context")
    log_power = g.op("Log", power)
    g.op("Div", g.op("ReduceSum", g.mul(log_power, voiced), g.ints([0]), keepdims=1), weight_sum,
         output="enroll_mag")

    outputs = [helper.make_tensor_value_info("enroll_mag", TensorProto.FLOAT, [1, BINS])]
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
    p_out = g.op("Softmax", g.add(g.mul(sal_out, PARAMS["posterior_sharpness"]),
                                  g.mul(outside, weight)), axis=1)
    c_out = g.op("MatMul", p_out, g.const(mask_comb()))  # the other voice's harmonics
    s_out = g.op("ReduceSum", g.mul(p_out, sal_out), g.ints([1]), keepdims=1)
    v_out = g.op("Sigmoid", g.mul(g.sub(s_out, PARAMS["other_threshold"]),
                                  PARAMS["voicing_slope"]))
    v_out = g.max(v_out, g.mul(anyone, g.max(foreignness, g.sub(1.0, plausible))))

    # Bins on the other voice's harmonics that are not the target's fall towards a floor; a
    # frame in which only the other voice sounds falls to a lower one; the rest passes.
    other = g.mul(g.mul(v_out, c_out), g.sub(1.0, g.mul(v_in, c_in)))
    gain = g.sub(1.0, g.mul(other, 1.0 - PARAMS["comb_floor"]))
    alone = g.mul(v_out, g.sub(1.0, v_in))
    gain = g.mul(gain, g.sub(1.0, g.mul(alone, 1.0 - PARAMS["foreign_floor"])))
    gain = g.op("Clip", gain, g.const(0.0), g.const(1.0))

    # Averaged with the previous frame's gain; the last frame's gain goes to the next chunk.
    h_flat = g.op("Reshape", "h", g.ints([-1]))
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
    state_rest = g.slice1d(h_flat, BINS, int(np.prod(STATE_SHAPE)))
    # Keep the stored gain strictly positive so that "started" holds.
    stored = g.op("Concat", g.op("Reshape", g.max(last, 1e-4), g.ints([-1])), state_rest, axis=0)
    g.op("Reshape", stored, g.ints(STATE_SHAPE), output="h_out")
    g.op("Identity", "c", output="c_out")

    icos, isin = idft_matrices()
    enhanced = g.add(g.op("MatMul", g.mul(re, smoothed), g.const(icos)),
                     g.op("MatMul", g.mul(im, smoothed), g.const(isin)))
    g.op("Mul", enhanced, g.const(-2.0 * hann()[None, :]), output="frames")

    state = STATE_SHAPE if variant != "state_shape" else [6, 32, 128]
    context_shape = [1, F0_COUNT] if variant != "context_mismatch" else [1, 1, F0_COUNT]
    inputs = [
        helper.make_tensor_value_info("wav", TensorProto.FLOAT, [1, "L"]),
        helper.make_tensor_value_info("enroll_mag", TensorProto.FLOAT, [1, BINS]),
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
        outputs.append(helper.make_tensor_value_info("spare", TensorProto.FLOAT, [1, BINS]))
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
