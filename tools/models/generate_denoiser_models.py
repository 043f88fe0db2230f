#!/usr/bin/python3
"""Writes the two streaming denoiser models as ONNX graphs.

The denoiser library windows the signal (960 samples, hop 480 at 48 kHz), transforms it and
hands each window's complex spectrum [1, 1, F, 2] to the model together with a state vector [S];
the model returns the enhanced spectrum and the next state, and the library overlap-adds the
result. Both models are built on a statistical speech enhancer; the quality model adds a small
trained gain network. Their whole memory lives in the state:

  dpdfnet8_48khz_hr.onnx ("quality"):
    frequency-smoothed periodogram, minima-controlled recursive averaging of the noise power
    (windowed minimum tracking, speech-presence probability that slows the noise update while
    speech is present), decision-directed a-priori SNR fed from the speech-present gain,
    log-spectral-amplitude gain with a piecewise approximation of the exponential integral
    (the closed form of Swamee and Ohija remains as an option: it scores the same), speech-presence
    weighted gain with a floor and an a-priori absence probability estimated from the averaged
    a-priori SNR in the bin's neighbourhood, a wide band and the whole frame (optimally modified
    LSA), frequency smoothing of the gain where speech is unlikely, and a frame-level speech
    absence decision (held after speech, faded out) that takes frames without speech down to a
    lower, flat floor. Each frame is held in the state for four hops before it leaves, so the
    frame decision of the frame that leaves also sees the four frames after it: the gain is
    released before an onset instead of at it.
    Beside it runs the gain network of train_denoiser.py (denoiser_network.py, weights in
    denoiser_gains.npz): log
    energies of 32 ERB-spaced bands of the leaving frame and the four after it, a dense layer,
    two GRU layers (hidden vectors in the state) and a gain per band. The frame leaves with a
    weighted geometric mean of the two gains, taken further down where the network finds no
    speech at all (see combine_gains). While digital silence lies ahead of the leaving frame
    (a file's padded end, a muted device), the network's gains stay those of the frame before.
    Without the weights file the quality model is the
    statistical one alone. A pitch filter (denoiser_pitch.py) takes the steady noise out from
    between the voice's harmonics: it rebuilds the signal below 4 kHz, finds the leaving frame's
    period and averages the frame with the frames a period before and after it, per band as far
    as the band repeats at that period.

  dpdfnet2_48khz_hr.onnx ("efficient"):
    the same structure with cheaper parts: continuous minimum tracking instead of the windowed
    minimum, no frequency smoothing of the gain.

  Both also follow a noise floor that rises mid-call (a short minimum search lifts the long one
  when the band rises steadily as a whole) and take down clicks, key strokes and crackle (frames
  that stand far above the frames around them over most of the band, and their ring).

Usage: generate_denoiser_models.py OUTPUT_DIR [--hop N] [--profile NAME] [--name FILE]
                                  [--drop-key KEY] [--meta KEY=VALUE] [--shape TENSOR=DIMS]
                                  [--n-fft N] [--extra-input] [--identity [efficient]]
                                  [--weights FILE] [--statistical] [--network-only]
                                  [--no-pitch] [--pitch-only GAIN] [--tune KEY=VALUE]
                                  [--efficient]
--tune sets one of the quality model's settings (QUALITY, or TUNABLE: the network's gain shifted
in the logit domain, the exponents of the two gains in their geometric mean), for trying a
setting in the benchmark (denoise_bench.py --variant) before it is written into QUALITY; with
--efficient it writes the efficient model alone and sets one of its settings (EFFICIENT; a pair
as A,B) instead.
The extra options exist to build deliberately refused models for tests. --statistical leaves the
gain network out (the benchmark compares the two); --no-pitch leaves out the pitch filter;
--network-only writes the network alone and --pitch-only the pitch filter alone (tests check
each against an independent forward pass). --identity writes, under the
quality (or with "efficient" the efficient) model's file name, a model with its contract
(tensors, metadata, state size) that returns spectrum and state unchanged: the benchmarks time
the run-time library's own per-hop cost with it.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoiser_features as feat  # noqa: E402
import denoiser_pitch as pitch  # noqa: E402
from denoiser_network import TUNABLE, combine_gains, gain_network, network_lift  # noqa: E402

OPSET = 13
SAMPLE_RATE = 48000
N_FFT = 960
HOP = 480
FREQ_BINS = N_FFT // 2 + 1  # 481
ERB_BINS = 32
SPEC_BINS = 96
EPS = 1e-10
COUNTER_WRAP = 1_000_000.0
WARMUP_FRAMES = 3
# The enhanced spectrum leaves the model four windows after it came in. With the streaming
# denoiser's own one-hop latency the output lags the input by 5 x 480 = 2400 samples, the delay
# the processing chain gives its dry path, so the wet and dry signals it crossfades line up.
LOOKAHEAD_FRAMES = 4
DEFAULT_WEIGHTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "denoiser_gains.npz")


class Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def _name(self, prefix):
        self.count += 1
        return f"{prefix}_{self.count}"

    def const(self, value, dtype=np.float32):
        name = self._name("c")
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def ints(self, values):
        return self.const(values, np.int64)

    def op(self, op_type, *inputs, output=None, **attrs):
        out = output or self._name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    # Arithmetic helpers (scalars become constants).
    def _v(self, x):
        return self.const(x) if isinstance(x, (int, float)) else x

    def add(self, a, b):
        return self.op("Add", self._v(a), self._v(b))

    def sub(self, a, b):
        return self.op("Sub", self._v(a), self._v(b))

    def mul(self, a, b):
        return self.op("Mul", self._v(a), self._v(b))

    def div(self, a, b):
        return self.op("Div", self._v(a), self._v(b))

    def max(self, a, b):
        return self.op("Max", self._v(a), self._v(b))

    def min(self, a, b):
        return self.op("Min", self._v(a), self._v(b))

    def where(self, cond, a, b):
        return self.op("Where", cond, self._v(a), self._v(b))

    def lerp(self, keep, old, new):
        """keep * old + (1 - keep) * new, with keep a scalar or a tensor."""
        if isinstance(keep, (int, float)):
            return self.add(self.mul(old, keep), self.mul(new, 1.0 - keep))
        return self.add(self.mul(keep, old), self.mul(self.sub(1.0, keep), new))

    def slice1d(self, x, start, end):
        return self.op("Slice", x, self.ints([start]), self.ints([end]), self.ints([0]))

    def smooth3(self, x, n):
        """0.25 / 0.5 / 0.25 smoothing across frequency, edges repeated."""
        padded = self.op("Pad", x, self.ints([1, 1]), mode="edge")
        left = self.slice1d(padded, 0, n)
        right = self.slice1d(padded, 2, n + 2)
        return self.add(self.mul(self.add(left, right), 0.25), self.mul(x, 0.5))


def expint_swamee_ohija(g, v):
    """E1(v) = (A^-7.7 + B)^-0.13 with A = ln((0.56146 / v + 0.65)(1 + v)) and
    B = v^4 e^(7.7 v) (2 + v)^3.7, for v in [1e-7, 8] (E1(8) < 4e-5)."""
    v = g.op("Clip", v, g.const(1e-7), g.const(8.0))
    a = g.op("Log", g.mul(g.add(g.div(0.56146, v), 0.65), g.add(v, 1.0)))
    b = g.mul(g.mul(g.op("Pow", v, g.const(4.0)), g.op("Exp", g.mul(v, 7.7))),
              g.op("Pow", g.add(v, 2.0), g.const(3.7)))
    return g.op("Pow", g.add(g.op("Pow", a, g.const(-7.7)), b), g.const(-0.13))


def expint_piecewise(g, v):
    """Three-piece closed form of E1(v): -2.31 log10 v - 0.6 below 0.1,
    -1.544 log10 v + 0.166 up to 1, 10^(-0.52 v - 0.26) above."""
    v = g.op("Clip", v, g.const(1e-7), g.const(30.0))
    log10 = g.mul(g.op("Log", v), 1.0 / np.log(10.0))
    low = g.sub(g.mul(log10, -2.31), 0.6)
    mid = g.add(g.mul(log10, -1.544), 0.166)
    high = g.op("Exp", g.mul(g.sub(g.mul(v, -0.52), 0.26), float(np.log(10.0))))
    below_tenth = g.op("Less", v, g.const(0.1))
    up_to_one = g.op("LessOrEqual", v, g.const(1.0))
    return g.where(below_tenth, low, g.where(up_to_one, mid, high))


def hann_kernel(half_width):
    w = np.hanning(2 * half_width + 3)[1:-1]
    return (w / w.sum()).astype(np.float32)


def absence_probability(g, cfg, xi, prev, new, first):
    """A-priori speech absence per bin from the recursively averaged a-priori SNR: speech is
    taken as likely where the average is high in the bin's neighbourhood (local), over a wide band
    around it (global) and over the whole frame. Pauses then get an absence probability near its
    maximum, so the gain falls to the floor there, while speech keeps the full LSA gain."""
    f = FREQ_BINS
    zeta = g.where(first, xi, g.lerp(cfg["zeta_beta"], prev["zeta"], xi))
    new["zeta"] = zeta
    lo = 10.0 ** (cfg["zeta_min_db"] / 10.0)
    hi = 10.0 ** (cfg["zeta_max_db"] / 10.0)

    def likely(z):
        z = g.op("Clip", z, g.const(lo), g.const(hi))
        return g.mul(g.op("Log", g.div(z, lo)), 1.0 / float(np.log(hi / lo)))

    def smooth(x, half_width):
        kernel = hann_kernel(half_width)
        x3 = g.op("Reshape", x, g.ints([1, 1, f]))
        padded = g.op("Pad", x3, g.ints([0, 0, half_width, 0, 0, half_width]), mode="edge")
        y = g.op("Conv", padded, g.const(kernel.reshape(1, 1, -1)))
        return g.op("Reshape", y, g.ints([f]))

    local = likely(smooth(zeta, cfg["zeta_local"]))
    frame = likely(g.op("ReduceMean", zeta, axes=[0], keepdims=1))
    present = g.mul(local, frame)
    if cfg.get("zeta_global"):
        present = g.mul(present, likely(smooth(zeta, cfg["zeta_global"])))
    return g.op("Clip", g.sub(1.0, present), g.const(cfg["q_min"]), g.const(cfg["q_max"]))


def rising_floor(g, cfg, s, prev, new, counter, start):
    """A noise that switches on (a fan, a vacuum cleaner) lifts the minimum of the smoothed
    periodogram only after the minimum search window, seconds later, and until then it passes as
    speech. A short window minimum (the same two-window search, rise_window frames) follows it
    sooner; where it stands rise_ratio above the long minimum over most of the speech band (held
    speech lifts its harmonics and formants, not the band between and above them), the long
    minimum is lifted to it. Returns the rise weight (0 .. 1), which also speeds the average."""
    window = float(cfg["rise_window"])
    phase = g.sub(counter, g.mul(g.op("Floor", g.div(counter, window)), window))
    boundary = g.op("Less", phase, g.const(0.5))
    fmin = g.where(boundary, g.min(prev["Sftmp"], s), g.min(prev["Sfmin"], s))
    ftmp = g.where(boundary, s, g.min(prev["Sftmp"], s))
    fmax = g.where(boundary, g.max(prev["Sfmaxtmp"], s), g.max(prev["Sfmax"], s))
    fmaxtmp = g.where(boundary, s, g.max(prev["Sfmaxtmp"], s))
    new["Sfmin"] = g.where(start, s, fmin)
    new["Sftmp"] = g.where(start, s, ftmp)
    new["Sfmax"] = g.where(start, s, fmax)
    new["Sfmaxtmp"] = g.where(start, s, fmaxtmp)
    lo_bin, hi_bin = cfg["frame_band"]
    # A lifted bin is also steady over the short window: speech, even loud and continuous, swings
    # by more than rise_spread between its syllables.
    above = g.op("Greater", g.div(new["Sfmin"], g.max(new["Smin"], EPS)), g.const(cfg["rise_ratio"]))
    steady = g.op("Less", g.div(new["Sfmax"], g.max(new["Sfmin"], EPS)), g.const(cfg["rise_spread"]))
    lifted = g.op("Cast", g.op("And", above, steady), to=TensorProto.FLOAT)
    share = g.op("ReduceMean", g.slice1d(lifted, lo_bin, hi_bin), axes=[0], keepdims=1)
    lo, hi = cfg["rise_share"]
    weight = g.op("Clip", g.div(g.sub(share, lo), hi - lo), g.const(0.0), g.const(1.0))
    new["Smin"] = g.max(new["Smin"], g.mul(new["Sfmin"], weight))
    if "Stmp" in new:
        new["Stmp"] = g.max(new["Stmp"], g.mul(new["Sfmin"], weight))
    return weight


def transient_gain(g, cfg, frames, prev, new, lam, prev_click):
    """Clicks, key strokes, knocks and crackle: a frame whose power stands far above the frames
    around it in most of the band. Each bin's reference is what surrounds the leaving frame, the
    quieter of the two frames 2 and 3 before it and the quieter of the two frames 2 and 3 after it
    (windows that do not overlap it), of which the louder counts, so that an onset (loud after) or
    a word end (loud before) keeps its level; a click lands in one or two windows and leaves the
    reference at the surrounding speech or noise. In frames where the share of bins above
    click_ratio times their reference reaches click_share, every bin above its reference is taken
    down to it, and less so in the frames after it (the ring). Returns the gain's logarithm (0
    elsewhere)."""
    f = FREQ_BINS
    spectra = g.op("Slice", frames, g.ints([0, 0]), g.ints([LOOKAHEAD_FRAMES + 1, 2 * f]),
                   g.ints([0, 1]))
    spectra = g.op("Reshape", spectra, g.ints([LOOKAHEAD_FRAMES + 1, f, 2]))
    power = g.op("ReduceSum", g.mul(spectra, spectra), g.ints([2]), keepdims=0)  # [5, f]

    def row(k):
        return g.op("Reshape", g.op("Slice", power, g.ints([k]), g.ints([k + 1]), g.ints([0])),
                    g.ints([f]))

    now = row(0)
    after = g.min(row(2), row(3))
    before = g.min(prev["past2"], prev["past3"])
    new["past2"], new["past3"] = prev["past1"], prev["past2"]
    ref = g.max(g.max(before, after), lam)
    excess = g.div(now, g.max(ref, EPS))
    lo_bin, hi_bin = cfg["click_band"]
    above = g.op("Greater", g.slice1d(excess, lo_bin, hi_bin), g.const(cfg["click_ratio"]))
    # A bin far below the frame's own level is no part of a broadband click however much it
    # rose: band-limited speech leaves its upper bins near zero, and a resampler's faint images
    # (a 16 kHz stage before this one) rise with every loud syllable.
    band_now = g.slice1d(now, lo_bin, hi_bin)
    level = g.op("ReduceMean", band_now, axes=[0], keepdims=1)
    present = g.op("Greater", band_now,
                   g.mul(level, float(10.0 ** (cfg["click_floor_db"] / 10.0))))
    loud = g.op("Cast", g.op("And", above, present), to=TensorProto.FLOAT)
    share = g.op("ReduceMean", loud, axes=[0], keepdims=1)
    lo, hi = cfg["click_share"]
    weight = g.op("Clip", g.div(g.sub(share, lo), hi - lo), g.const(0.0), g.const(1.0))
    # Only a click's attack is broadband; its ring (key cap, switch, the desk under it) is a few
    # resonances that fade over the next frames. The weight holds after a click and fades by
    # click_hold per frame, so the ring is taken down to its reference as well.
    weight = g.max(weight, g.mul(prev_click, cfg["click_hold"]))
    new["click"] = weight
    # min(1, 1 / excess) ** (click_exponent * weight)
    log_gain = g.mul(g.mul(g.op("Log", g.op("Clip", excess, g.const(1.0), g.const(1e12))),
                           -cfg["click_exponent"]), weight)
    gain = g.op("Exp", log_gain)
    # The frames before are remembered as they left: a click's ring then counts against the
    # level the click was taken down to, not against the click.
    new["past1"] = g.mul(now, g.mul(gain, gain))
    return log_gain


def frame_decision(g, cfg, snr, prev_hold, first):
    """Frame speech-presence decision from the mean over the speech band of the smoothed
    periodogram against the noise average (each bin against its own noise, capped, so that weak
    high-frequency consonants count as much as voiced low-frequency energy; the smoothing keeps
    the mean of a noise-only frame close to 1). The decision returns at once at an onset, holds
    after speech and then fades out. Returns the frame's decision (0 absent .. 1 present) and
    the hold."""
    lo_bin, hi_bin = cfg["frame_band"]
    band = g.slice1d(g.min(snr, cfg["frame_snr_cap"]), lo_bin, hi_bin)
    mean = g.op("ReduceMean", band, axes=[0], keepdims=1)
    lo, hi = cfg["frame_snr"]
    decision = g.op("Clip", g.div(g.sub(mean, lo), hi - lo), g.const(0.0), g.const(1.0))
    fade = float(cfg["frame_fade"])
    top = hold_top(cfg)
    hold = g.max(g.mul(decision, top), g.sub(prev_hold, 1.0 / fade))
    hold = g.where(first, g.mul(decision, top), hold)
    return decision, hold


def hold_top(cfg):
    """The hold's value at a frame with speech: it then falls by 1 / frame_fade a frame."""
    return 1.0 + cfg["frame_hold"] / float(cfg["frame_fade"])


def frames_since_speech(g, cfg, hold):
    """How many frames ago the last frame with speech came, read back from a hold (unclipped)."""
    return g.mul(g.sub(hold_top(cfg), hold), float(cfg["frame_fade"]))


def frame_log_gain(g, cfg, log_gain, present):
    """Blends the per-bin gain (as its logarithm) geometrically towards the flat frame floor as
    the frame's speech presence falls; returns the logarithm of the result."""
    frame_floor = float(np.log(10.0 ** (cfg["frame_floor_db"] / 20.0)))
    return g.add(g.mul(present, log_gain), g.mul(g.sub(1.0, present), frame_floor))


def frame_gain(g, cfg, log_gain, present):
    return g.op("Exp", frame_log_gain(g, cfg, log_gain, present))


# Frame-level absence decision shared by both models.
FRAME = dict(
    frame_band=(2, 161),      # 100 Hz - 8 kHz
    frame_snr_cap=20.0,       # per-bin cap of the ratio in the mean
    frame_snr=(1.05, 1.2),    # mean at or below which the frame holds no speech, at or above
                              # which it surely does (linear in between); higher, weak speech in
                              # broadband noise (voices the models were not tuned on, a quiet
                              # talker under pink noise or hiss) falls to the frame floor
    frame_hold=10,            # frames the decision holds after speech (100 ms) ...
    frame_fade=12,            # ... then frames over which it fades to absent (120 ms; the
                              # hold's start, 1 + hold / fade times the decision, is lower, so a
                              # part decision in noise lifts the gain less)
    frame_lead=4,             # frames ahead whose decision releases the leaving frame (40 ms)
)

# Rising noise floor, both models.
RISE = dict(
    rise_window=30,       # short minimum search window, frames (the minimum spans 0.3-0.6 s)
    rise_ratio=4.0,       # short minimum over long minimum that counts as a lifted bin (6 dB) ...
    rise_spread=6.0,      # ... if the short window's maximum stays below this multiple of its
                          # minimum (7.8 dB) ...
    rise_share=(0.45, 0.7),  # ... and the share of lifted bins of the speech band at which the
                             # floor starts to be lifted and is lifted in full
    rise_alpha_d=0.8,     # noise averaging while the floor is lifted in full
    rise_hold=30,         # frames over which the speed-up fades after a lift
)

# Transient stage, both models.
CLICKS = dict(
    click_band=(20, 321),     # 1-16 kHz: where a click is broadband and voiced speech is not
    click_ratio=16.0,         # a bin counts as loud 12 dB above its reference ...
    click_floor_db=-30.0,     # ... and no more than 30 dB below the mean of the frame's band
    click_share=(0.5, 0.8),   # ... and the frame as a click from this share of loud bins up
    click_hold=0.3,           # held click weight, kept per frame after a click
    click_exponent=0.5,       # gain (reference / power) ** exponent in a click: 0.5 brings a bin
                              # down to its reference, 1 is the Wiener gain with the reference
                              # as the speech
)

# A-priori speech absence of the gain's presence weighting, estimated per bin and frame.
ABSENCE = dict(
    zeta_beta=0.5,        # recursive averaging of the a-priori SNR
    zeta_min_db=-15.0,    # averaged SNR at or below which speech is taken as absent ...
    zeta_max_db=-8.0,     # ... at or above which as present (log-linear in between)
    zeta_local=1,         # half widths of the local and global frequency neighbourhoods, bins
    zeta_global=15,
    q_min=0.05,
    q_max=0.95,
)

QUALITY = dict(
    profile="dpdfnet8_48khz_hr",
    smooth_freq=True,
    alpha_s=0.7,          # periodogram smoothing
    window=150,           # minimum search window in frames (1.5 s; the minimum spans 1.5-3 s, so
                          # that it outlasts a stretch of continuous speech)
    delta=4.6,            # S / Smin above this means speech is present
    alpha_p=0.2,          # speech-presence smoothing
    alpha_d=0.99,         # noise averaging while speech is absent (1 s: weak speech that the
                          # presence test misses moves the average little)
    noise_bias=1.0,       # the average is unbiased: it is fed from bins where speech is absent
    noise_cap=4.0,        # the noise average stays below this multiple of the minimum
    alpha_dd=0.9,         # decision-directed weight (a short memory: onsets and weak syllables
                          # are not held down by the previous frames' low estimate)
    xi_min_db=-25.0,
    gamma_max=1000.0,
    gain_floor_db=-20.0,
    gain_smoothing=True,
    expint="piecewise",   # the closed form ("swamee-ohija") scores the same on the development
                          # set and costs a tenth of the model's own instructions (six powers
                          # per bin)
    **ABSENCE,
    # A longer fade after speech keeps weak word ends; a longer hold would keep a noise that
    # switches on mid-call above the floor for seconds.
    **dict(FRAME, frame_fade=20),
    **RISE,
    **CLICKS,
    xi_from_present_gain=True,
    frame_floor_db=-55.0,     # gain in frames without speech
    absence_scale=2.5,        # with the gain network: its gain below 1/2.5 takes the result
                              # down; on the unseen voices (learned_share 0.55) 2, 2.5, 3, 3.5
                              # and 4 give the fan 0.8699, 0.8699, 0.8696, 0.8690 and 0.8685
                              # STOI, babble 0.779, 0.781, 0.782, 0.783 and 0.784, and pauses
                              # 46.0 down to 41.6 dB quieter
    absence_power_absent=8.0,  # and where the frame decision (as held after speech) finds no
                               # speech either, that pull to the 8th power. Following the
                               # decision without its hold (absence_gate_raw), the development
                               # split's pink pauses fell from 53.8 to 82.4 dB below the input
                               # (3: 67.8) with its STOI as it was, but today's set lost 0.004
                               # STOI under the fan (3: 0.003); held, it loses nothing there
    absence_fast_frames=4,    # ... and from 4 frames after the last speech on, while the hold
    absence_power_released=2.0,  # still keeps the frame, to the 2nd power. With the weights of
                               # then, the development split's pink pauses went from 55.6 to
                               # 63.2 dB below the input, hum's 76.5 to 83.8, hiss's 55.0 to
                               # 57.3 for 0.001 STOI under hum (today's set: 0.002 under the fan);
                               # the 3rd power gave pink 65.1 for 0.003 under today's fan, the
                               # 8th (the held decision's own) 70.3 for 0.005
    pitch_strength=0.35,      # the pitch filter's strength (denoiser_pitch.py): at 0.5 pink, fan
                              # and babble gain 0.05 dB more and hiss and crackle lose 0.01-0.04
                              # dB; at 1 hiss and typing lose up to 2 dB
    pitch_strength_low=0.7,   # below pitch_low_hz, where a steady noise sits between the
    pitch_low_hz=1000.0,      # harmonics of every voice: the unseen voices' pink and fan gain
                              # 0.1 dB and 0.001 STOI, today's set 0.07 dB (hiss, hum, mouse
                              # and crackle lose 0.05-0.1 dB)
    pitch_emphasis=0.9,       # the period search's tilt (denoiser_pitch.py): under mains hum the
                              # unseen voices gain 0.34 dB and 0.003 STOI (0.7: 0.23 dB), the
                              # other noises of both sets move by 0.05 dB at most
    hold_silence=True,        # the gain network keeps its gains while digital silence lies
                              # ahead: a file's padded end or a muted device no longer opens the
                              # gain for the 40 ms before it (the development split's hiss pauses
                              # 47.9 to 55.0 dB, the fan's 43.1 to 50.4, the others' 0.4-2.4 dB
                              # quieter; SI-SDR within 0.04 dB and STOI as it was)
    learned_share=0.6,        # the network's weight in the geometric mean of the two gains:
                              # with the current weights (absence_scale 2.5) 0.55, 0.6 and 0.65
                              # give the unseen voices' fan 0.8699, 0.8701 and 0.8700 STOI and
                              # the set 12.26, 12.25 and 12.23 dB; with earlier weights 0.35,
                              # 0.45, 0.55, 0.65 and 0.75 gave the fan 0.857, 0.859, 0.860, 0.860
                              # and 0.859 and the set 11.88, 11.87, 11.82, 11.73 and 11.59 dB
                              # (today's set 0.1 dB more at 0.55 than at 0.35)
)

EFFICIENT = dict(
    profile="dpdfnet2_48khz_hr",
    smooth_freq=True,     # fed from the raw periodogram the noise average runs low, and the
                          # frame decision then rarely finds a frame without speech
    alpha_s=0.7,
    min_gamma=0.9995,     # continuous minimum tracking: rise rate (slow enough not to climb onto
                          # a syllable)
    min_beta=0.96,        #                              look-ahead weight
    delta=4.6,
    alpha_p=0.2,
    alpha_d=0.99,
    noise_bias=1.0,
    noise_cap=4.0,
    alpha_dd=0.875,       # a little shorter than the quality model's: with the frame decision
                          # letting more weak speech through, steady hiss keeps its STOI (0.875
                          # with the -20 dB floor: the unseen voices' hiss 0.92642 against
                          # speexdsp's 0.92638, today's pink 0.8681 against 0.8679; 0.89 with
                          # -18 dB gave 0.9260 and 0.8678, 0.885 hiss 0.9263)
    xi_min_db=-22.0,
    gamma_max=1000.0,
    gain_floor_db=-20.0,  # at alpha_dd 0.88, -18 dB gave the unseen voices' hiss 14.57 dB
                          # SI-SDR against -20 dB's 14.82 (speexdsp 14.61)
    gain_smoothing=False,
    expint="piecewise",
    xi_from_present_gain=True,  # keeps weak speech against the higher noise average
    frame_floor_db=-45.0,     # -55: pauses 0.1-0.4 dB deeper (mostly within the hold)
    pause_pull_db=-8.0,       # frames the decision itself finds speech-free, 40 ms after the last
    pause_pull_after=3,       # speech, lose 8 dB more within the hold: the unseen voices' pink,
                              # hiss and fan pauses 20.3, 18.9, 20.9 -> 24.8, 22.7, 22.8 dB (STOI
                              # hiss 0.9264 -> 0.9265, pink 0.8319 -> 0.8318; hum SI-SDR 10.16 ->
                              # 10.00, speexdsp 9.90), today's fan STOI 0.825 -> 0.822. -12 dB
                              # after 5: 26.3, 23.5, 22.9 dB, pink 0.8305, today's pink 0.866
                              # (speexdsp 0.868), fan 0.821; -10 dB at once: today's fan 0.820;
                              # after 10: the unseen fan's pauses 21.9 dB (webrtc-ns 22.6). A
                              # floor of -25 or -30 dB instead: hiss STOI 0.9256
    **ABSENCE,
    **dict(FRAME, frame_hold=15),  # held 150 ms: pink keeps its STOI (100 ms, 80 ms fade: 0.829)
                                   # a knock passes whole as speech: frame_snr_cap 3 took its
                                   # pauses from 11.6 to 11.9 dB only, and pink STOI to 0.825
    **RISE,
    # A worn record's crackle 9 dB above its reference in a third of the band: the unseen crackle
    # 10.34 -> 11.27 dB SI-SDR, STOI 0.906 -> 0.909, pauses 3.0 -> 4.8 dB; 5 and 0.15-0.45 (pauses
    # 8.7 dB) take speech onsets for clicks (knock STOI 0.981, speexdsp 0.984).
    **dict(CLICKS, click_ratio=8.0, click_share=(0.3, 0.6)),
)


def build(cfg, hop, drop_key=None, extra_input=False, meta=None, shapes=None, learned=None):
    g = Graph()
    f = FREQ_BINS
    prefix = ERB_BINS + SPEC_BINS
    quality = "window" in cfg
    arrays = ["S", "Smin", "Stmp", "p", "noise", "a2l"] if quality else \
             ["S", "Smin", "p", "noise", "a2l"]
    arrays.append("zeta")
    rising = "rise_window" in cfg
    if rising:
        arrays += ["Sfmin", "Sftmp", "Sfmax", "Sfmaxtmp"]
    transient = "click_ratio" in cfg
    if transient:
        arrays += ["past1", "past2", "past3"]  # periodograms of the last frames as they left
    offsets = {name: prefix + i * f for i, name in enumerate(arrays)}
    counter_at = prefix + len(arrays) * f
    # The counter, the frame decision's hold, then (with the rising-floor tracker) its held weight
    # and (with the transient stage) the held click weight.
    history_at = counter_at + 2 + int(rising) + int(transient)
    # Frames waiting to leave, oldest first: the input spectrum, the logarithm of the per-bin
    # gain, the frame decision and the held frame presence.
    slot = 3 * f + 2
    history_len = LOOKAHEAD_FRAMES * slot
    state_size = history_at + history_len

    spec_in = "spec"
    state_in = "state"

    re = g.op("Reshape", g.op("Gather", spec_in, g.ints(0), axis=3), g.ints([f]))
    im = g.op("Reshape", g.op("Gather", spec_in, g.ints(1), axis=3), g.ints([f]))
    power = g.add(g.mul(re, re), g.mul(im, im))

    prev = {name: g.slice1d(state_in, off, off + f) for name, off in offsets.items()}
    counter = g.slice1d(state_in, counter_at, counter_at + 1)
    prev_hold = g.slice1d(state_in, counter_at + 1, counter_at + 2)
    first = g.op("Less", counter, g.const(0.5))
    # The first windows of a stream can be partly the zero padding: the periodogram, its
    # minimum and the noise average start from the first full window instead, or the minimum
    # (and with it the noise average's cap and the presence test) stays far too low for seconds.
    start = g.op("Less", counter, g.const(WARMUP_FRAMES - 0.5))

    # Smoothed periodogram.
    observed = g.smooth3(power, f) if cfg["smooth_freq"] else power
    s = g.where(start, observed, g.lerp(cfg["alpha_s"], prev["S"], observed))

    # Minimum of the smoothed periodogram.
    new = {"S": s}
    if quality:
        window = float(cfg["window"])
        phase = g.sub(counter, g.mul(g.op("Floor", g.div(counter, window)), window))
        boundary = g.op("Less", phase, g.const(0.5))
        smin = g.where(boundary, g.min(prev["Stmp"], s), g.min(prev["Smin"], s))
        stmp = g.where(boundary, s, g.min(prev["Stmp"], s))
        new["Smin"] = g.where(start, s, smin)
        new["Stmp"] = g.where(start, s, stmp)
    else:
        gm, bt = cfg["min_gamma"], cfg["min_beta"]
        rise = g.add(g.mul(prev["Smin"], gm),
                     g.mul(g.sub(s, g.mul(prev["S"], bt)), (1.0 - gm) / (1.0 - bt)))
        tracked = g.where(g.op("Less", prev["Smin"], s), g.max(rise, 0.0), s)
        new["Smin"] = g.where(start, s, tracked)

    rise = None
    if rising:
        weight = rising_floor(g, cfg, s, prev, new, counter, start)
        # The lift itself lasts a frame (the minimum then stands at the short minimum); the
        # average's speed-up holds for rise_hold frames after it.
        prev_rise = g.slice1d(state_in, counter_at + 2, counter_at + 3)
        rise = g.max(weight, g.sub(prev_rise, 1.0 / cfg["rise_hold"]))
        rise = g.where(start, 0.0, g.op("Relu", rise))
        new["rise"] = rise

    # Speech presence from the ratio to the minimum, and the noise average it steers.
    ratio = g.div(s, g.max(new["Smin"], EPS))
    present = g.op("Cast", g.op("Greater", ratio, g.const(cfg["delta"])), to=TensorProto.FLOAT)
    p = g.lerp(cfg["alpha_p"], prev["p"], present)
    new["p"] = g.where(start, 0.0, p)
    # While the model is young the average is a plain running mean of the frames so far, so that
    # it does not hang on to the first frame's periodogram for the averaging time.
    alpha_d = g.min(g.sub(1.0, g.div(1.0, g.add(counter, 1.0))), cfg["alpha_d"])
    if rise is not None:
        # While the floor rises the average follows it within a few frames.
        alpha_d = g.sub(alpha_d, g.mul(rise, cfg["alpha_d"] - cfg["rise_alpha_d"]))
    alpha = g.add(g.mul(new["p"], g.sub(1.0, alpha_d)), alpha_d)
    noise = g.lerp(alpha, prev["noise"], observed)
    # The average may not stay far above the minimum: it starts from the first frame, which can
    # hold speech, and would otherwise need many pauses to come down.
    noise = g.min(noise, g.mul(new["Smin"], cfg["noise_cap"]))
    new["noise"] = g.where(start, observed, noise)
    lam = g.max(g.mul(new["noise"], cfg["noise_bias"]), EPS)

    # A-posteriori and decision-directed a-priori SNR.
    gamma = g.min(g.div(power, lam), cfg["gamma_max"])
    xi_min = 10.0 ** (cfg["xi_min_db"] / 10.0)
    ml = g.op("Relu", g.sub(gamma, 1.0))
    xi = g.max(g.lerp(cfg["alpha_dd"], prev["a2l"], ml), xi_min)
    xi = g.where(first, g.max(ml, xi_min), xi)
    wiener = g.div(xi, g.add(xi, 1.0))
    v = g.mul(wiener, gamma)

    # Log-spectral-amplitude gain.
    floor = 10.0 ** (cfg["gain_floor_db"] / 20.0)
    e1 = expint_swamee_ohija(g, v) if cfg["expint"] == "swamee-ohija" else expint_piecewise(g, v)
    lsa = g.min(g.mul(wiener, g.op("Exp", g.mul(e1, 0.5))), 1.0)
    # Speech-presence probability given the observation and the a-priori absence; the gain moves
    # between the LSA gain (speech present) and the floor (absent) geometrically.
    q = absence_probability(g, cfg, xi, prev, new, first)
    odds = g.mul(g.mul(g.add(xi, 1.0), g.op("Exp", g.op("Neg", g.min(v, 80.0)))),
                 g.div(q, g.sub(1.0, q)))
    spp = g.div(1.0, g.add(odds, 1.0))
    log_gain = g.add(g.mul(spp, g.op("Log", g.max(lsa, EPS))),
                     g.mul(g.sub(1.0, spp), float(np.log(floor))))
    gain = g.op("Exp", log_gain)
    if cfg["gain_smoothing"]:
        # Smooth the gain across frequency where speech is unlikely (isolated gain peaks in noise
        # are what is heard as musical noise); keep harmonic detail where it is likely.
        gain = g.lerp(spp, gain, g.smooth3(gain, f))
    gain = g.op("Clip", gain, g.const(floor), g.const(1.0))
    # Frame-level speech absence: in frames where speech is clearly absent the whole gain moves
    # towards a lower, flat floor (no residual noise peaks, so nothing to be heard as musical
    # noise). The frame decision holds for a while after speech and then fades out, so word
    # ends and weak syllables keep the per-bin gain; it returns at once at an onset.
    decision, new["hold"] = frame_decision(g, cfg, g.div(s, lam), prev_hold, first)
    present_now = g.op("Clip", new["hold"], g.const(0.0), g.const(1.0))
    # The decision-directed estimate is fed from the speech-present gain: the floored final gain
    # would make every weak speech bin look like noise to the next frame.
    fed = lsa if cfg["xi_from_present_gain"] else frame_gain(g, cfg, g.op("Log", gain),
                                                             present_now)
    new["a2l"] = g.mul(g.mul(fed, fed), gamma)

    # The frame that leaves now came in LOOKAHEAD_FRAMES windows ago. Its frame-level presence
    # also sees the decisions of the frames after it: the gain is released to the per-bin gain
    # just before speech starts, so word onsets and plosives are not cut.
    history = g.slice1d(state_in, history_at, history_at + history_len)
    spec_flat = g.op("Reshape", spec_in, g.ints([2 * f]))
    # With a quick release of the pull (absence_fast_frames) the hold is kept unclipped, so
    # that the frames since the last speech can be read back from it.
    fast = float(cfg.get("absence_fast_frames", 0.0))
    if fast and (fast > cfg["frame_hold"] or cfg.get("absence_gate_raw")):
        # The quick release reads the held decision: it must end within the hold.
        raise ValueError("absence_fast_frames needs the held decision and at most frame_hold")
    stored = g.op("Clip", new["hold"], g.const(0.0), g.const(hold_top(cfg))) if fast \
        else present_now
    this_frame = g.op("Concat", spec_flat,
                      g.op("Log", gain), decision, stored, axis=0)
    frames = g.op("Concat", history, this_frame, axis=0)
    frames = g.op("Reshape", frames, g.ints([LOOKAHEAD_FRAMES + 1, slot]))
    leaving = g.op("Reshape", g.slice1d(history, 0, slot), g.ints([slot]))
    lead = cfg["frame_lead"]
    ahead = g.op("Slice", frames, g.ints([1, 3 * f]), g.ints([1 + lead, 3 * f + 1]),
                 g.ints([0, 1]))
    ahead = g.op("ReduceMax", ahead, axes=[0, 1], keepdims=0)
    ahead = g.op("Reshape", ahead, g.ints([1]))
    held = g.slice1d(leaving, 3 * f + 1, 3 * f + 2)
    present = g.max(g.op("Clip", held, g.const(0.0), g.const(1.0)) if fast else held, ahead)
    leaving_gain = g.slice1d(leaving, 2 * f, 3 * f)
    # The statistical gain as its logarithm: the network's meets it in a geometric mean.
    log_gain = frame_log_gain(g, cfg, leaving_gain, present)
    if cfg.get("pause_pull_db"):
        # Frames whose own decision (and the next ones') finds no speech lose pause_pull_db more,
        # within the hold too, from pause_pull_after frames after the last speech (the newest
        # frame's hold tells how long ago that was).
        raw = g.max(g.slice1d(leaving, 3 * f, 3 * f + 1), ahead)
        since = g.sub(frames_since_speech(g, cfg, new["hold"]),
                      float(lead + cfg["pause_pull_after"]))
        weight = g.mul(g.sub(1.0, raw), g.op("Clip", since, g.const(0.0), g.const(1.0)))
        pull = float(np.log(10.0 ** (cfg["pause_pull_db"] / 20.0)))
        log_gain = g.add(log_gain, g.mul(weight, pull))
    if transient:
        click_at = counter_at + 2 + int(rising)
        prev_click = g.slice1d(state_in, click_at, click_at + 1)
        log_gain = g.add(log_gain, transient_gain(g, cfg, frames, prev, new, lam, prev_click))
    net_parts = []
    if learned is None:
        out_gain = g.op("Exp", log_gain)
    else:
        net_gain, net_parts, net_len = gain_network(g, power, state_size, learned,
                                                    network_lift(cfg),
                                                    bool(cfg.get("hold_silence")))
        state_size += net_len
        # The deeper pull in frames without speech follows the frame decision as held after
        # speech, or (absence_gate_raw) the decision itself: speech in the leaving frame or the
        # frames after it.
        gate = g.max(g.slice1d(leaving, 3 * f, 3 * f + 1), ahead) \
            if cfg.get("absence_gate_raw") else present
        if fast:
            # Or speech within the last absence_fast_frames frames: 1 at the last frame with
            # speech, 0 that many frames later.
            since = g.sub(1.0, g.div(frames_since_speech(g, cfg, held), fast))
            quick = g.max(g.op("Clip", since, g.const(0.0), g.const(1.0)), ahead)
            out_gain = combine_gains(g, cfg, log_gain, net_gain, quick, gate)
        else:
            out_gain = combine_gains(g, cfg, log_gain, net_gain, gate)
    leaving_spec = g.slice1d(leaving, 0, 2 * f)
    pitch_parts = []
    # The pitch filter reads the library's standard window, as the gain network does.
    if cfg.get("pitch_strength") and N_FFT == feat.N_FFT:
        buffer = pitch.rebuild(g, spec_flat, state_in, state_size)
        pitch_parts = [buffer]
        state_size += pitch.STATE_LEN
        leaving_spec = pitch.pitch_filter(g, cfg, buffer, leaving_spec, out_gain)
    out_gain = g.op("Reshape", out_gain, g.ints([1, 1, f, 1]))
    leaving_spec = g.op("Reshape", leaving_spec, g.ints([1, 1, f, 2]))
    g.op("Mul", leaving_spec, out_gain, output="spec_out")
    new_history = g.op("Concat", g.slice1d(history, slot, history_len), this_frame, axis=0)

    step = g.add(counter, 1.0)
    wrapped = g.op("Cast", g.op("GreaterOrEqual", step, g.const(COUNTER_WRAP)),
                   to=TensorProto.FLOAT)
    # After the wrap the counter lands on a multiple of the search window (the window's phase
    # carries on) that is well past the running-mean start of the noise average.
    period = float(np.lcm(cfg.get("window", 1), cfg.get("rise_window", 1)))
    period *= np.ceil(1000.0 / period)
    next_counter = g.sub(step, g.mul(wrapped, COUNTER_WRAP - period))
    scalars = [next_counter, new["hold"]] + ([new["rise"]] if rising else []) + \
        ([new["click"]] if transient else [])
    g.op("Concat", g.slice1d(state_in, 0, prefix), *[new[name] for name in arrays], *scalars,
         new_history, *net_parts, *pitch_parts, axis=0, output="state_out")

    return finish(g, cfg, hop, state_size, drop_key, extra_input, meta, shapes)


def build_network_only(cfg, hop, weights):
    """The gain network alone in the quality model's slot (tests: its output is checked against
    an independent forward pass of the weights). State: the library's normalisation prefix, the
    network's state, the four waiting frames' spectra."""
    g = Graph()
    f = FREQ_BINS
    prefix = ERB_BINS + SPEC_BINS
    re = g.op("Reshape", g.op("Gather", "spec", g.ints(0), axis=3), g.ints([f]))
    im = g.op("Reshape", g.op("Gather", "spec", g.ints(1), axis=3), g.ints([f]))
    gain, parts, net_len = gain_network(g, g.add(g.mul(re, re), g.mul(im, im)), prefix, weights)
    spec_at, spec_len = prefix + net_len, LOOKAHEAD_FRAMES * 2 * f
    waiting = g.slice1d("state", spec_at, spec_at + spec_len)
    leaving = g.op("Reshape", g.slice1d(waiting, 0, 2 * f), g.ints([1, 1, f, 2]))
    g.op("Mul", leaving, g.op("Reshape", gain, g.ints([1, 1, f, 1])), output="spec_out")
    g.op("Concat", g.slice1d("state", 0, prefix), *parts, g.slice1d(waiting, 2 * f, spec_len),
         g.op("Reshape", "spec", g.ints([2 * f])), axis=0, output="state_out")
    return finish(g, cfg, hop, spec_at + spec_len, None, False, None, None)


def build_pitch_only(cfg, hop, gain):
    """The pitch filter alone in the quality model's slot with a fixed gain in every bin (tests:
    its output is checked against a forward pass written from its definition). State: the
    library's normalisation prefix, the rebuilt signal, the four waiting frames' spectra."""
    g = Graph()
    f = FREQ_BINS
    prefix = ERB_BINS + SPEC_BINS
    spec_flat = g.op("Reshape", "spec", g.ints([2 * f]))
    buffer = pitch.rebuild(g, spec_flat, "state", prefix)
    spec_at, spec_len = prefix + pitch.STATE_LEN, LOOKAHEAD_FRAMES * 2 * f
    waiting = g.slice1d("state", spec_at, spec_at + spec_len)
    gains = g.const(np.full(f, gain, np.float32))
    filtered = pitch.pitch_filter(g, cfg, buffer, g.slice1d(waiting, 0, 2 * f), gains)
    g.op("Mul", g.op("Reshape", filtered, g.ints([1, 1, f, 2])), g.const(gain),
         output="spec_out")
    g.op("Concat", g.slice1d("state", 0, prefix), buffer, g.slice1d(waiting, 2 * f, spec_len),
         spec_flat, axis=0, output="state_out")
    return finish(g, cfg, hop, spec_at + spec_len, None, False, None, None)


def finish(g, cfg, hop, state_size, drop_key, extra_input, meta, shapes):
    """The model around a graph that reads "spec" and "state" and writes "spec_out" and
    "state_out": declared tensors, metadata, check."""
    f = FREQ_BINS
    spec_in, state_in = "spec", "state"
    erb_init = np.linspace(-60.0, -90.0, ERB_BINS).astype(np.float32)
    spec_init = np.linspace(0.001, 0.0001, SPEC_BINS).astype(np.float32)
    # Declared shapes; a test may replace any of them (a text entry is a named, dynamic dimension).
    declared = {spec_in: [1, 1, f, 2], state_in: [state_size], "spec_out": [1, 1, f, 2],
                "state_out": [state_size]}
    for name, dims in (shapes or {}).items():
        if name not in declared:
            raise SystemExit(f"unknown tensor {name}")
        declared[name] = dims

    def value_info(name):
        return helper.make_tensor_value_info(name, TensorProto.FLOAT, declared[name])

    inputs = [value_info(spec_in), value_info(state_in)]
    if extra_input:
        inputs.append(helper.make_tensor_value_info("unused", TensorProto.FLOAT, [1]))
    graph = helper.make_graph(
        g.nodes, cfg["profile"].replace("_", "-"), inputs,
        [value_info("spec_out"), value_info("state_out")], g.initializers)
    model = helper.make_model(graph, producer_name="quorvane-models",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    metadata = {
        "model_type": "dpdfnet",
        "profile": cfg["profile"],
        "sample_rate": str(SAMPLE_RATE),
        "n_fft": str(N_FFT),
        "hop_length": str(hop),
        "window_length": str(N_FFT),
        "window_type": "vorbis",
        "pad_mode": "constant",
        "freq_bins": str(f),
        "erb_bins": str(ERB_BINS),
        "spec_bins": str(SPEC_BINS),
        "state_size": str(state_size),
        "erb_norm_state_size": str(ERB_BINS),
        "spec_norm_state_size": str(SPEC_BINS),
        "erb_norm_init": ",".join(f"{x:.6g}" for x in erb_init),
        "spec_norm_init": ",".join(f"{x:.6g}" for x in spec_init),
    }
    metadata.update(meta or {})
    if drop_key:
        metadata.pop(drop_key)
    onnx.helper.set_model_props(model, metadata)
    onnx.checker.check_model(model)
    return model


def identity_of(model):
    """The same inputs, outputs and metadata with outputs that copy the inputs."""
    graph = model.graph
    nodes = [helper.make_node("Identity", ["spec"], ["spec_out"]),
             helper.make_node("Identity", ["state"], ["state_out"])]
    out = helper.make_model(helper.make_graph(nodes, graph.name + "-identity", list(graph.input),
                                              list(graph.output)),
                            producer_name="quorvane-models",
                            opset_imports=[helper.make_opsetid("", OPSET)])
    out.ir_version = model.ir_version
    onnx.helper.set_model_props(out, {p.key: p.value for p in model.metadata_props})
    onnx.checker.check_model(out)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output_dir")
    parser.add_argument("--hop", type=int, default=HOP, help="hop_length written (tests only)")
    parser.add_argument("--profile", help="profile written (tests only)")
    parser.add_argument("--name", help="write only the quality (with --efficient the efficient) "
                                       "model under this file name")
    parser.add_argument("--drop-key", help="leave out this metadata key (tests only)")
    parser.add_argument("--meta", action="append", default=[], metavar="KEY=VALUE",
                        help="write this metadata value (tests only)")
    parser.add_argument("--shape", action="append", default=[], metavar="TENSOR=D0,D1,...",
                        help="declare this shape for spec, state, spec_out or state_out; a "
                             "dimension that is not a number is dynamic (tests only)")
    parser.add_argument("--n-fft", type=int,
                        help="transform length (window and spectrum follow it; tests only)")
    parser.add_argument("--extra-input", action="store_true",
                        help="add an unused third input (tests only)")
    parser.add_argument("--weights", default=DEFAULT_WEIGHTS,
                        help="gain network weights of the quality model (train_denoiser.py); "
                             "without the file the quality model is the statistical one")
    parser.add_argument("--statistical", action="store_true",
                        help="write the statistical quality model even where weights exist "
                             "(benchmarks)")
    parser.add_argument("--no-pitch", action="store_true",
                        help="write the quality model without its pitch filter (benchmarks, "
                             "tests)")
    parser.add_argument("--pitch-only", type=float, metavar="GAIN",
                        help="write only the pitch filter, with this gain in every bin, in the "
                             "quality model's slot (tests)")
    parser.add_argument("--network-only", action="store_true",
                        help="write only the gain network in the quality model's slot (tests)")
    parser.add_argument("--tune", action="append", default=[], metavar="KEY=VALUE",
                        help="set one of the quality model's settings (benchmarks)")
    parser.add_argument("--efficient", action="store_true",
                        help="write only the efficient model; --tune then sets its settings "
                             "(benchmarks)")
    parser.add_argument("--identity", nargs="?", const="quality", choices=("quality", "efficient"),
                        help="write only an identity model of that model's contract "
                             "(benchmarks)")
    args = parser.parse_args()
    if args.n_fft:
        global N_FFT, FREQ_BINS
        N_FFT = args.n_fft
        FREQ_BINS = N_FFT // 2 + 1
    meta = dict(item.split("=", 1) for item in args.meta)
    shapes = {}
    for item in args.shape:
        name, dims = item.split("=", 1)
        shapes[name] = [int(d) if d.lstrip("-").isdigit() else d for d in dims.split(",")]
    os.makedirs(args.output_dir, exist_ok=True)
    jobs = [(QUALITY, "dpdfnet8_48khz_hr.onnx"), (EFFICIENT, "dpdfnet2_48khz_hr.onnx")]
    if args.network_only:
        with np.load(args.weights) as data:
            weights = {k: data[k] for k in data.files}
        path = os.path.join(args.output_dir, args.name or "dpdfnet8_48khz_hr.onnx")
        write_model(build_network_only(QUALITY, args.hop, weights), path)
        return 0
    if args.pitch_only is not None:
        path = os.path.join(args.output_dir, args.name or "dpdfnet8_48khz_hr.onnx")
        write_model(build_pitch_only(QUALITY, args.hop, args.pitch_only), path)
        return 0
    if args.identity == "efficient" or args.efficient:
        jobs = [(EFFICIENT, args.name or "dpdfnet2_48khz_hr.onnx")]
    elif args.name or args.identity:
        jobs = [(QUALITY, args.name or "dpdfnet8_48khz_hr.onnx")]
    # The gain network reads the library's standard window; models of another transform length
    # (refused-model tests) are statistical.
    learned = None
    if not args.statistical and N_FFT == feat.N_FFT and os.path.isfile(args.weights):
        with np.load(args.weights) as data:
            learned = {k: data[k] for k in data.files}
    for cfg, file_name in jobs:
        quality = cfg is QUALITY
        if args.profile:
            cfg = dict(cfg, profile=args.profile)
        if args.no_pitch:
            cfg = dict(cfg, pitch_strength=0.0)
        if quality or args.efficient:
            for item in args.tune:
                key, value = item.split("=", 1)
                if key not in cfg and not (quality and key in TUNABLE):
                    parser.error(f"--tune: no setting '{key}'")
                cfg = dict(cfg, **{key: _setting(cfg.get(key, TUNABLE.get(key)), value)})
        model = build(dict(cfg), args.hop, args.drop_key, args.extra_input, meta, shapes,
                      learned if quality else None)
        if args.identity:
            model = identity_of(model)
        write_model(model, os.path.join(args.output_dir, file_name))
    return 0


def _setting(old, text):
    """A --tune value in the type of the setting it replaces: a pair as A,B, whole numbers (bins,
    frames) as integers, the rest as floats."""
    if isinstance(old, tuple):
        return tuple(_setting(o, t) for o, t in zip(old, text.split(",")))
    return int(text) if isinstance(old, int) and not isinstance(old, bool) else float(text)


def write_model(model, path):
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(model.SerializeToString())
    os.replace(tmp, path)


if __name__ == "__main__":
    sys.exit(main())
