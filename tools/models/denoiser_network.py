"""The quality model's gain network as ONNX graph nodes, and how its gain meets the statistical
enhancer's (generate_denoiser_models.py builds both into the quality model).

The network is train_denoiser.py's: log band energies of the frame leaving the model and the
four after it, a dense layer, two GRU layers, a gain per band. Its weights come from the file
the trainer writes; its recurrent state and waiting frames live in the model's state tensor.
"""

import numpy as np
from onnx import TensorProto, helper

import denoiser_features as feat

EPS = 1e-10
FREQ_BINS = feat.FREQ_BINS
N_FFT = feat.N_FFT
LOOKAHEAD_FRAMES = feat.LOOKAHEAD_FRAMES
# A window whose loudest band holds less than the features' floor is digital silence to the
# gain network.
SILENT_BAND_ENERGY = feat.LOG_FLOOR


def _gru(g, x, h, weights, layer):
    """One step of a GRU layer trained in PyTorch: its gates (reset, update, new) reordered to
    ONNX's (update, reset, hidden); PyTorch applies the reset after the recurrent product, as
    ONNX does with linear_before_reset."""
    def reorder(m):
        r, z, n = np.split(m, 3, axis=0)
        return np.concatenate([z, r, n], axis=0)

    w = reorder(weights[f"{layer}_weight_ih"])[None]
    r = reorder(weights[f"{layer}_weight_hh"])[None]
    b = np.concatenate([reorder(weights[f"{layer}_bias_ih"]),
                        reorder(weights[f"{layer}_bias_hh"])])[None]
    hidden = r.shape[2]
    x3 = g.op("Reshape", x, g.ints([1, 1, -1]))
    h3 = g.op("Reshape", h, g.ints([1, 1, hidden]))
    out = g._name("gru_h")
    g.nodes.append(helper.make_node("GRU", [x3, g.const(w), g.const(r), g.const(b), "", h3],
                                    ["", out], hidden_size=hidden, linear_before_reset=1))
    return g.op("Reshape", out, g.ints([hidden]))


# Settings the quality model reads only when given (--tune): a shift of the network's band gains
# in the logit domain, net_lift in the bands between net_lift_low_hz and net_lift_high_hz and
# net_lift_outside elsewhere. It folds into the output layer's bias.
TUNABLE = dict(net_lift=0.0, net_lift_outside=0.0, net_lift_low_hz=500.0, net_lift_high_hz=4000.0,
               stat_power=1.0, stat_power_mid=None, net_power=1.0, net_power_mid=None,
               absence_power=1.0, absence_power_absent=None, absence_gate_raw=0.0)


def _exponent(cfg, base, key):
    """The exponent of one gain in the geometric mean: base times its power setting, per bin
    where the power of the 500 Hz - 4 kHz bins (key + '_mid') differs."""
    outer = float(cfg.get(key, 1.0))
    mid = cfg.get(key + "_mid")
    if mid is None or float(mid) == outer:
        return np.float32(base * outer)
    hz = np.arange(FREQ_BINS) * feat.SAMPLE_RATE / N_FFT
    inside = (hz >= float(cfg.get("net_lift_low_hz", 500.0))) & \
        (hz <= float(cfg.get("net_lift_high_hz", 4000.0)))
    return np.where(inside, base * float(mid), base * outer).astype(np.float32)


def network_lift(cfg):
    """Per-band logit shift of the network's gain (TUNABLE), or None."""
    c = {k: float(cfg.get(k, v)) for k, v in TUNABLE.items() if k.startswith("net_lift")}
    if not c["net_lift"] and not c["net_lift_outside"]:
        return None
    hz = feat.band_centres() * feat.SAMPLE_RATE / feat.N_FFT
    inside = (hz >= c["net_lift_low_hz"]) & (hz <= c["net_lift_high_hz"])
    return np.where(inside, c["net_lift"], c["net_lift_outside"]).astype(np.float32)


def gain_network(g, power, state_at, weights, lift=None, hold_silence=False):
    """The gain network of train_denoiser.py on this window's power spectrum [f]: log band
    energies of the frame leaving the model and the four after it, a dense layer, two GRU layers,
    a gain per band, spread back to the bins through the same triangular bands. Its state (the
    four waiting frames' features and the two layers' hidden vectors) starts at state_at.
    Returns (gain of the leaving frame [f], next state parts, state length)."""
    bands = feat.BANDS
    hidden = weights["gru1_weight_hh"].shape[1]
    feat_len = LOOKAHEAD_FRAMES * bands
    h1_at = state_at + feat_len
    h2_at = h1_at + hidden
    band_w = feat.band_matrix()
    energy = g.op("MatMul", g.op("Reshape", power, g.ints([1, FREQ_BINS])), g.const(band_w))
    log_energy = g.op("Log", g.add(energy, feat.LOG_FLOOR))
    norm = g.div(g.sub(log_energy, g.const(weights["feature_mean"][None])),
                 g.const(weights["feature_std"][None]))
    norm = g.op("Reshape", norm, g.ints([bands]))
    past = g.slice1d("state", state_at, state_at + feat_len)
    x = g.op("Reshape", g.op("Concat", past, norm, axis=0), g.ints([1, feat_len + bands]))
    dense = g.op("Tanh", g.add(g.op("MatMul", x, g.const(weights["dense_w"].T)),
                              g.const(weights["dense_b"][None])))
    h1 = _gru(g, dense, g.slice1d("state", h1_at, h1_at + hidden), weights, "gru1")
    h2 = _gru(g, h1, g.slice1d("state", h2_at, h2_at + hidden), weights, "gru2")
    both = g.op("Reshape", g.op("Concat", h1, h2, axis=0), g.ints([1, 2 * hidden]))
    out_b = weights["out_b"].astype(np.float32)
    if lift is not None:
        out_b = out_b + lift
    band_gain = g.op("Sigmoid", g.add(g.op("MatMul", both, g.const(weights["out_w"].T)),
                                      g.const(out_b[None])))
    parts = [g.slice1d(past, bands, feat_len), norm, h1, h2]
    length = feat_len + 2 * hidden
    if hold_silence:
        # While a window of digital silence is among those after the leaving frame (a muted or
        # stopped device, the padding after a file's last hop), the leaving frame keeps the
        # gains of the frame before: the network learned nothing of silence after sound, and
        # would open for the frames before it. Its state goes on as trained; silence at a
        # stream's start or in a gated signal's pauses is read as it always was.
        flags_at = state_at + length
        held_at = flags_at + LOOKAHEAD_FRAMES
        flags = g.slice1d("state", flags_at, flags_at + LOOKAHEAD_FRAMES)
        loudest = g.op("Reshape", g.op("ReduceMax", energy, axes=[0, 1], keepdims=0),
                       g.ints([1]))
        silent = g.op("Cast", g.op("Less", loudest, g.const(SILENT_BAND_ENERGY)),
                      to=TensorProto.FLOAT)
        ahead = g.op("ReduceMax", g.op("Concat", g.slice1d(flags, 1, LOOKAHEAD_FRAMES), silent,
                                       axis=0), axes=[0], keepdims=1)
        previous = g.op("Reshape", g.slice1d("state", held_at, held_at + bands), g.ints([1, bands]))
        band_gain = g.lerp(ahead, previous, band_gain)
        parts += [g.slice1d(flags, 1, LOOKAHEAD_FRAMES), silent,
                  g.op("Reshape", band_gain, g.ints([bands]))]
        length += LOOKAHEAD_FRAMES + bands
    gain = g.op("Reshape", g.op("MatMul", band_gain, g.const(band_w.T)), g.ints([FREQ_BINS]))
    return gain, parts, length


def combine_gains(g, cfg, log_statistical, learned, present=None, held=None):
    """The quality model's gain from the statistical gain (its logarithm) and the network's.
    Their weighted geometric mean (the network's share learned_share) keeps the statistical
    model's spectral detail under steady noise and the network's grip on what it does not track
    (key strokes, babble, a noise that rises); where the network finds no speech at all (its
    gain below 1 / absence_scale) the result goes down with it, so pauses fall to the network's
    much deeper floor; to the power absence_power_absent where the frame decision (`present`)
    finds no speech either, and to absence_power_released where speech ended a few frames ago
    but the held decision (`held`) still holds. Where the network hears speech (its gain at 1 / absence_scale or
    more) neither pull changes anything, so the two must agree before a frame is taken down."""
    share = float(cfg.get("learned_share", 0.5))
    # In the log domain: one logarithm and one exponential are far cheaper than two powers.
    mean = g.op("Exp", g.add(
        g.mul(log_statistical, g.const(_exponent(cfg, 1.0 - share, "stat_power"))),
        g.mul(g.op("Log", g.max(learned, EPS)), g.const(_exponent(cfg, share, "net_power")))))
    scale = float(cfg["absence_scale"])
    pull = g.op("Clip", g.mul(learned, scale), g.const(0.0), g.const(1.0))
    power = float(cfg.get("absence_power", 1.0))
    absent = float(cfg.get("absence_power_absent", power))
    if absent != power and present is not None:
        # Deeper still where the frame decision finds no speech either.
        released = cfg.get("absence_power_released")
        if held is not None and released is not None:
            # Speech ended a while ago but the held decision still holds: a milder pull
            # (absence_power_released) until the hold runs out.
            exponent = g.add(g.add(g.mul(g.sub(1.0, held), absent - power),
                                   g.mul(g.sub(held, present), float(released) - power)), power)
        else:
            exponent = g.add(g.mul(g.sub(1.0, present), absent - power), power)
        pull = g.op("Pow", g.max(pull, 1e-12), exponent)
    elif power == 2.0:
        pull = g.mul(pull, pull)
    elif power != 1.0:
        pull = g.op("Pow", pull, g.const(power))
    return g.mul(mean, pull)
