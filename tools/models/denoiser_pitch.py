"""The quality model's pitch filter: cleans the steady noise between a voice's harmonics.

A gain per band cannot tell a voice's harmonics from a steady noise lying between them in the
same band. The voice repeats itself one pitch period earlier and one later; the noise does not.
So the leaving frame is averaged with the frames one period before and after it, per band and
only as far as the band really repeats at that period, which keeps the harmonics and lowers
what lies between them; the band then returns to its own energy and the gain applies as before.

The model sees only spectra, so it rebuilds the signal below 4 kHz at a quarter of the rate
(12 kHz) from every window that comes in (the inverse transform of the lower bins, windowed
again and overlap-added: the vorbis window's squares sum to one), keeps the last BUFFER samples
in its state and finds the period of the leaving frame there (normalised correlation with the
signal a period before and after it, 2 to 16.7 ms: searched at 6 kHz on a signal tilted up,
so that a hum's low tones do not win, then refined at 12 kHz and between samples by a
parabola). The frames that leave the model are four windows old, so the period after the
leaving frame is already in the buffer.

The strength per band follows the hybrid denoisers' rule: a band whose correlation at the period
reaches its gain is filtered in full; below that, less, as far as the noise the filter removes
matters against what the gain will take off anyway. It falls further as the band is cleaner
(a clean band has no noise to lose, and speech that does not repeat exactly only loses), and the
quality model takes a share of it (its pitch_strength).

Nothing here is trained: the gain network reads the band energies as before. (Band correlations
at the period as further inputs of the network were tried: five epochs from the previous weights
scored the same as without them on both development sets.)
"""

import numpy as np
from onnx import helper

import denoiser_features as feat

DECIMATION = 4
RATE = feat.SAMPLE_RATE // DECIMATION      # 12 kHz
FRAME = feat.N_FFT // DECIMATION           # 240 samples of a window at 12 kHz
HOP = feat.HOP // DECIMATION               # 120
MIN_LAG = RATE // 500                      # 500 Hz
MAX_LAG = RATE // 60                       # 60 Hz
TOP_BIN = 80                               # 4 kHz: the bands filtered and the rebuilt signal
# The buffer reaches from MAX_LAG before the leaving frame to the newest complete sample; the
# overlap-add's unfinished half follows it in the state.
LEAVING_AT = MAX_LAG
# The coarse search runs at 6 kHz with the middle COARSE_FRAME samples of the leaving frame; of
# two periods that repeat as well it prefers the shorter (a period's multiples repeat too).
COARSE_FRAME = FRAME // 4
COARSE_LAGS = np.arange(MIN_LAG // 2, MAX_LAG // 2)
COARSE_BIAS = (1.0 - 0.15 * (COARSE_LAGS - COARSE_LAGS[0])
               / (COARSE_LAGS[-1] - COARSE_LAGS[0])).astype(np.float32)
BUFFER = MAX_LAG + feat.LOOKAHEAD_FRAMES * HOP + HOP  # 800
STATE_LEN = BUFFER + HOP


def decimated_window():
    return feat.vorbis_window()[::DECIMATION]


def synthesis_matrix(bins):
    """[2 bins, FRAME]: the lower bins of a 960-point window spectrum (each bin's real and
    imaginary part in turn, as the library lays a spectrum out) to its inverse at every fourth
    sample, windowed again for the overlap-add."""
    k = np.arange(bins)[:, None]
    m = np.arange(FRAME)[None, :]
    scale = np.where(k == 0, 1.0, 2.0) / feat.N_FFT
    angle = 2.0 * np.pi * k * m / FRAME
    w = decimated_window()[None, :]
    parts = [scale * np.cos(angle) * w, -scale * np.sin(angle) * w]
    return np.stack(parts, axis=1).reshape(2 * bins, FRAME).astype(np.float32)


def analysis_matrix(bins):
    """[FRAME, 2 bins]: a 12 kHz frame, windowed, to its lower bins (real and imaginary part of
    each in turn)."""
    m = np.arange(FRAME)[:, None]
    k = np.arange(bins)[None, :]
    angle = 2.0 * np.pi * k * m / FRAME
    w = decimated_window()[:, None]
    return np.stack([np.cos(angle) * w, -np.sin(angle) * w], axis=2).reshape(
        FRAME, 2 * bins).astype(np.float32)


def pitch_bands(top_bin):
    """Band weights [top_bin, bands] of the gain network's bands whose centres lie below top_bin;
    the bins above the last centre belong to the last band."""
    centres = feat.band_centres()
    bands = int(np.sum(centres < top_bin - 1))
    w = feat.band_matrix()[:top_bin, :bands].copy()
    w[:, -1] += 1.0 - w.sum(axis=1)
    return w


# The graph below is written for few operators: each costs the run-time library a few thousand
# instructions whatever its size, more than the arithmetic of these small tensors.

def rebuild(g, spec_flat, state_in, state_at):
    """Overlap-adds the incoming window (its spectrum [2 f], re and im in turn) into the 12 kHz
    buffer. Returns the buffer [STATE_LEN] (its first BUFFER samples complete, then the
    overlap-add's unfinished half), which is also the next state's part."""
    low = g.op("Slice", spec_flat, g.ints([0]), g.ints([2 * TOP_BIN]), g.ints([0]))
    frame = g.op("MatMul", low, g.const(synthesis_matrix(TOP_BIN)))
    kept = g.slice1d(state_in, state_at + HOP, state_at + STATE_LEN)
    return g.add(g.op("Pad", kept, g.ints([0, HOP])),
                 g.op("Pad", frame, g.ints([STATE_LEN - FRAME, 0])))


def split(g, x, parts, axis):
    outs = [g._name("split") for _ in range(parts)]
    g.nodes.append(helper.make_node("Split", [x], outs, axis=axis))
    return outs


def find_period(g, buffer, emphasis):
    """The leaving frame's period: searched at 6 kHz (pairs of samples averaged, tilted up by
    emphasis), then the whole 12 kHz lag of the best score around it and the fraction beyond it
    (a parabola through the scores of the three lags). Returns (shift [1], the frames
    [3, FRAME] a period before plus those a period after the leaving frame for the lags
    lag - 1, lag, lag + 1). The scores leave out the leaving frame's own power: it is the same
    for every lag."""
    # The 6 kHz signal from just before the earliest sample a lag reaches.
    n = COARSE_FRAME
    centre = LEAVING_AT // 2 + (FRAME // 2 - n) // 2
    first = centre - COARSE_LAGS[-1] - 1
    span = 2 * COARSE_LAGS[-1] + n + 1
    # Pairs of samples averaged, less `emphasis` times the pair before: a first difference that
    # tilts the search signal's spectrum up, so that a fan's or the mains' low tones, which
    # repeat at periods of their own, outweigh the voice's harmonics above them less.
    taps = np.array([-emphasis / 2, -emphasis / 2, 0.5, 0.5], np.float32)[None, None]
    half = g.op("Conv", g.op("Reshape", g.slice1d(buffer, 2 * first - 2, 2 * (first + span)),
                             g.ints([1, 1, 2 * span + 2])), g.const(taps), strides=[2])
    at = centre - first
    frame = g.op("Slice", half, g.ints([at]), g.ints([at + n]), g.ints([2]))
    corr = g.op("Conv", half, frame)                                   # [1, 1, span - n + 1]
    # Energy of the n samples from i on: sums[i + n - 1] - sums[i - 1] (no lag reaches i = 0).
    sums = g.op("CumSum", g.mul(half, half), g.ints(2))
    both = g.op("Concat", corr, sums, axis=2)
    count = span - n + 1
    back, ahead = at - COARSE_LAGS, at + COARSE_LAGS
    where = np.stack([back, ahead, count + back + n - 1, count + back - 1,
                      count + ahead + n - 1, count + ahead - 1])
    picked = g.op("Gather", both, g.ints(where), axis=2)               # [1, 1, 6, lags]
    mix = np.array([[1, 1, 0, 0, 0, 0], [0, 0, 1, -1, 1, -1]], dtype=np.float32)
    num, energy = split(g, g.op("MatMul", g.const(mix), picked), 2, axis=2)
    score = g.div(g.mul(num, g.const(COARSE_BIAS)), g.op("Sqrt", g.add(energy, 1e-9)))
    best = g.op("ArgMax", score, axis=3, keepdims=0)                   # [1, 1, 1]
    # The three lags around 2 * (best + first lag) at 12 kHz, before and after.
    step = np.array([[1, 0, -1], [-1, 0, 1]])[:, :, None]
    start = np.array([-1, 1])[:, None, None] * 2 * COARSE_LAGS[0] + LEAVING_AT + step
    index = g.add(g.mul(best, g.ints(np.array([-2, 2])[:, None, None])),
                  g.ints(start + np.arange(FRAME)[None, None, :]))
    frames = g.op("Gather", buffer, index, axis=0)                     # [2, 3, FRAME]
    leaving = g.slice1d(buffer, LEAVING_AT, LEAVING_AT + FRAME)
    summed = g.op("ReduceSum", frames, g.ints([0]), keepdims=0)        # [3, FRAME]
    power = g.op("ReduceSumSquare", frames, axes=[0, 2], keepdims=0)   # [3]
    fine = g.div(g.op("MatMul", summed, leaving), g.op("Sqrt", g.add(power, 1e-9)))
    vertex = g.op("MatMul", fine, g.const(np.array([[0.5, 1.0], [0.0, -2.0], [-0.5, 1.0]],
                                                  np.float32)))
    top, curve = split(g, vertex, 2, axis=0)
    shift = g.op("Clip", g.div(top, g.min(curve, -1e-6)), g.const(-0.5), g.const(0.5))
    return shift, summed


def pitch_filter(g, cfg, buffer, leaving_spec, gain):
    """Filters the leaving frame's spectrum [2 f] (each bin's re and im in turn) below TOP_BIN
    with the frames a period before and after it, found in the buffer; the gain [f] decides each
    band's strength. Returns the spectrum [1, 2 f]. Band values are rows [1, bands]; a bin's
    value is spread over its re and im places."""
    f, top = feat.FREQ_BINS, TOP_BIN
    shift, summed = find_period(g, buffer, float(cfg["pitch_emphasis"]))
    # The fraction of the period beyond the whole lag: the frames of the three lags around it,
    # interpolated (a first-order shift between them).
    weights = g.add(g.mul(shift, g.const([[-0.5, 0.0, 0.5]])), g.const([[0.0, 1.0, 0.0]]))
    mean = g.op("MatMul", weights, summed)
    p = g.op("MatMul", mean, g.const(analysis_matrix(top)))   # [1, 2 top]
    row = g.op("Reshape", leaving_spec, g.ints([1, 2 * f]))
    x = g.op("Slice", row, g.ints([0]), g.ints([2 * top]), g.ints([1]))
    bands = pitch_bands(top)
    to_bands = g.const(np.repeat(bands, 2, axis=0))
    to_bins = g.const(np.repeat(bands, 2, axis=0).T.copy())
    # Each band's power of the frame, of the frames a period away and their cross product.
    products = g.mul(g.op("Concat", x, p, x, axis=0), g.op("Concat", x, p, p, axis=0))
    ex, ep, cross = split(g, g.op("MatMul", products, to_bands), 3, axis=0)
    # Squared correlation (none where the frames are in opposite phase).
    rx = g.op("Relu", cross)
    power = g.add(g.mul(ex, ep), 1e-20)
    e2 = g.div(g.mul(rx, rx), power)
    mean_gain = np.zeros((f, bands.shape[1]), np.float32)
    mean_gain[:top] = bands / np.maximum(bands.sum(axis=0, keepdims=True), 1e-9)
    band_gain = g.op("MatMul", gain, g.const(mean_gain))
    g2 = g.mul(band_gain, band_gain)
    both = g.mul(e2, g2)
    # Strength: full where the band repeats at least as well as its gain lets it through,
    # otherwise sqrt(exp^2 (1 - g^2) / (g^2 (1 - exp^2))), and less as the band is cleaner
    # (sqrt(1 - g^2): a clean band has no noise to take out, and speech that does not repeat
    # exactly only loses); times the level that brings the frames a period away to the
    # leaving frame's.
    ratio = g.min(g.div(g.sub(e2, both), g.add(g.sub(g2, both), 1e-3)), 1.0)
    ratio = g.mul(ratio, g.sub(1.0, g2))
    r = g.mul(g.op("Sqrt", g.div(ratio, power)), ex)
    # The strength per band: pitch_strength, or pitch_strength_low below pitch_low_hz.
    strength = np.full(bands.shape[1], cfg["pitch_strength"], np.float32)
    if cfg.get("pitch_strength_low") is not None:
        hz = feat.band_centres()[:bands.shape[1]] * feat.SAMPLE_RATE / feat.N_FFT
        strength[hz < float(cfg["pitch_low_hz"])] = float(cfg["pitch_strength_low"])
    spread = g.const(np.repeat(bands, 2, axis=0).T * strength[:, None])
    y = g.add(x, g.mul(g.op("MatMul", r, spread), p))
    ey = g.op("MatMul", g.mul(y, y), to_bands)
    norm = g.op("MatMul", g.op("Sqrt", g.div(ex, g.add(ey, 1e-20))), to_bins)
    high = g.op("Slice", row, g.ints([2 * top]), g.ints([2 * f]), g.ints([1]))
    return g.op("Concat", g.mul(y, norm), high, axis=1)
