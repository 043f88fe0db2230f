#!/usr/bin/python3
"""Trains the denoiser's gain network and writes its weights (denoiser_gains.npz).

The network reads the log band energies of the newest five windows (the frame leaving the model
and the four after it), passes them through a dense layer and two GRU layers and gives one gain
per band for the frame leaving the model; generate_denoiser_models.py builds it into the quality
model's graph beside the statistical enhancer, its recurrent state in the state tensor.

Data (all built here, deterministic for a given --seed):
  speech  the Debian prompt packages (US English and Mexican Spanish core sounds, Colombian
          Spanish, Armelle's French), espeak-ng sentences in many voices, speeds and pitches, and
          Debian's Festival voices (US English, Italian, Czech, Finnish, Catalan, Russian). Every
          synthetic utterance, and a share of the recorded ones, also comes in changed copies:
          speed, pitch and formants moved independently (sox). The prompts the benchmark's first
          development set speaks are left out, and the voices denoiser_voices.py holds out
          (Menardi's Italian prompts, three Festival voices, four espeak-ng variants) are never
          heard: the second development set is spoken by them alone.
  noise   synthesised only: coloured noise of random slope, amplitude-modulated noise, mains hum
          with harmonics, fans (airflow, rumble, blade tone, hum), babble of 3-8 talkers from the
          training speech, machine tones (beating sines, hum) over the steady kinds, typing,
          mouse clicks, desk knocks and crackle (the benchmark's generators with other seeds),
          a worn record's dense crackle (about 300 impulses a second of random shape and size)
          over a hiss or a hum, a mechanical keyboard, each impulsive kind at a density of its
          own (--impulsive), noise that switches on mid-clip, and pairs of them. Two steady
          noises in three come from wider families (see --broad-noise), and a steady noise is
          six times as likely as a transient one.
  mixes   6000 clips of 8 s (about 13 hours); speech at an active level of -26 dBFS +-12 dB;
          SNR -5..20 dB (transient noise 5..30 dB); one clip in twelve has no speech, one in
          forty no noise. A third of the talkers are band-limited (nothing above 3.4-4 or
          6.5-8 kHz, as a call or a 16 kHz recording). In a third of the clips the noise ends at
          a band edge while the voice goes on above it: bands that hold the voice alone (the edge
          anywhere from 2.5 to 8 kHz, or half the time where a call's band ends, 3.4-4 or
          6.5-8 kHz; --limited-noise, --call-edge). In one clip in ten the whole microphone path
          ends at 4 or 8 kHz as a headset's call mode does: bands that hold nothing
          (--limited-path). Most clips pass through a microphone's colouring (a random smooth
          EQ and low cut, the same on speech and noise).

Targets are band gains sqrt(S / (S + N)). The telephone prompts carry nothing above 4 kHz (GSM) or
8 kHz (G.722): in speech frames, bands above a clip's bandwidth are left out of the loss (a real
microphone's sibilants must not be taught away); in frames without speech every band counts. A
talker band-limited on purpose keeps every band: above its band there is only noise.

The network is trained afresh: 24 epochs from a learning rate of 2e-3 on a cosine schedule
(--init goes on from earlier weights instead).

Training is not part of the build: the weights file is committed, and the generator reads it.
To train again, install Debian's python3-torch and libopenblas0-pthread (OpenBLAS as the system
BLAS) besides the benchmark's packages (scripts/deps/bench.apt, isolation-bench.apt); the
development set is built first if missing, since its prompts are left out. A run of the default
size takes about 80 minutes on CPU (4-8 to build the clips, about three minutes per epoch; on
a slower machine four hours, ten minutes per epoch). The matrices are small: one thread trains
faster than many (on this machine 1 s per batch of 32 clips against 28 s with four threads).

The committed weights are this script's defaults:
    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/models/train_denoiser.py
Earlier rounds went on from earlier weights (30 epochs on the recorded prompts and espeak-ng
alone) instead: a network trained afresh on their clips fitted the training voices about as well
but not the unseen voices. On the narrow noises (--no-broad-noise --steady-weight 2 --cut-weight 1
--envelope-weight 0 --init '' --epochs 30 --lr 2e-3) it gave 2.7 dB SI-SDR and 0.787 STOI under
the unseen set's fan against the fine-tune's 7.0 dB and 0.815; on the default clips (--init ''
--epochs 18 --lr 2e-3) 11.7 dB and 0.881 over the unseen set against 11.8 dB and 0.882, and
7.7 dB and 0.825 under the fan against 8.1 dB and 0.826. (Since noise that ends at a band
edge fills half the clips, the fresh network is the better one; see the end of this history.)

More and wider steady noise and a longer fine-tune at a higher rate (10 epochs at 1e-3 instead
of 5 at 5e-4) carried the unseen voices before: with the narrow noises, or with the wider ones
at the old share and length, every loss tried (symmetric, cut-weighted, with and without the
envelope term) stayed within 0.002 STOI of the previous weights. Then bands that hold the voice
alone or nothing: the unseen set's fan ends at 4 kHz, and the network, which had never met an
empty band, lowered the voice above it as much as the fan below it. With --limited-noise at 1/6
the fan rose from 8.2 to 8.8 dB SI-SDR and 0.827 to 0.833 STOI (the network alone from 4.7 to
6.8 dB). A band-limited microphone path (--limited-path 1/6) gave the fan 8.7 dB and 0.830,
both together 8.9 dB and 0.833 with hiss 0.001 STOI lower, and either at 1/3 no more. (A noise
floor per band as a further input, tracked in the model's state, changed nothing on either set;
more fans with a low cut-off, or fewer band-limited talkers, did worse.)

Then more clips, a loss that follows the band envelopes harder and a longer fine-tune: from
1600 clips to 4000 (the same clips and more), the envelope term's weight from 0.3 to 2 and 16
epochs instead of 10 took the unseen voices from 0.882 to 0.887 STOI (pink 0.855 to 0.863, fan
0.833 to 0.840, hum 0.911 to 0.914) and today's set from 0.929 to 0.932. At 4000 clips and 10
epochs the weights 0.3, 1, 2 and 4 gave 0.884, 0.885, 0.886 and 0.886 (4 with hiss 0.6 dB
lower); 6000 clips at 1 gave 0.886, and steady noise at -5..14 dB SNR instead of -5..20 the
same as without. (Two changed copies of every recorded prompt instead of one of three scored
the same; so did the statistical enhancer's gain as a further input of the network, run over
every training clip by the model itself: it lowered the loss on the training voices' held-out
clips by a fifth and moved the unseen voices by nothing.)

What was left lay at 0 dB SNR on the unseen set's natural voices (Menardi's prompts and two
diphone voices), where the fan's STOI fell 0.05-0.07 short of RNNoise's, and was first taken for
how the network carries to voices it has never heard. Neither more of the Festival voices nor
other losses moved it; each of these, scored on the unseen voices, stayed within 0.002 STOI of
the weights of then overall and under the fan:
  - the same run with the Festival voices speaking three in ten or half of the clips, with more
    sentences and the Hindi, Marathi and Telugu voice besides;
  - six more epochs at 3e-4 from those weights: as they were; with the envelope term over the
    130-4500 Hz bands alone (weight 3); with speech frames of middling SNR weighted three times;
    with dropout (0.1 or 0.2) or noise on the inputs (both a little worse).
It was the noise's band edge. The unseen set's fan ends at 4 kHz: the same fan without the edge
cost the network alone 0.033 STOI less (RNNoise 0.007), and giving the network the bands above
3.9 kHz of the edgeless mix, the rest unchanged, gave back its gains below. The network read the
noise below from the noise-only bands at the top; where those were empty it cut the voice 2-3 dB
more and let 2-3 dB more noise through, on the training voices as much as on unseen ones, for an
edge anywhere from 2 to 12 kHz. Going on from the earlier weights on more such clips hardly
moved it (half the noises band-limited, six epochs: the fan 0.842). A fresh network on clips
where half the noises end at an edge (half of those where a call's band ends) and one
microphone path in five does, the defaults now, took the unseen voices' fan from 0.840 to 0.857
STOI (9.00 to 9.28 dB), hum 0.914 to 0.916 and the whole set 0.887 to 0.888 (ESTOI 0.740 to
0.747), with pink, hiss and babble 0.001, 0.001 and 0.008 lower, SI-SDR 0.1 dB lower (11.88 dB)
and pauses 36.5 dB quieter instead of 38.1; on today's set the fan rose from 0.857 to 0.863 and
the set from 0.932 to 0.933, with pauses 39.5 dB quieter instead of 44.1. The same clips,
going on from the earlier start weights for 16 epochs at 1e-3, gave the fan 0.848. A fresh network
on the earlier clips (a sixth of the noises band-limited, no band-limited path) gives, with the
generator's network share of 0.55, pink 0.868, hiss 0.949 and hum 0.921 but the fan 0.850
against the defaults' 0.864, 0.947, 0.918 and 0.860: the fresh start carries pink and hum, the
band-limited noise the fan.

Then fewer of those clips and more steady noise, the defaults now: a third of the noises ending
at an edge, one path in ten, a steady noise six times as likely as a transient one. On the
unseen voices STOI went from 0.889 to 0.892 (pink 0.864 to 0.869, hiss 0.947 to 0.949, fan
0.860 to 0.859, babble 0.772 to 0.780, hum 0.918 to 0.921), ESTOI 0.747 to 0.752, SI-SDR 11.82
to 11.93 dB, with pauses 40.8 dB quieter instead of 37.3; on today's set 15.23 dB and 0.934
(pink 0.893 to 0.898) with pauses 42.9 dB quieter instead of 41.3. A seed moves a single noise
by as much as these settings do: the same run at steady weight 4 gave pink 0.870 and the fan
0.856, with --seed 7 0.864 and 0.861, and three such networks averaged in one graph (a trial
at three times the cost) 0.868 and 0.862; the defaults with --seed 7 give 0.869 and 0.862
(11.87 dB). So the fan's last 0.01 is not in the seed. Scored
as well at steady weight 4 and not kept:
  - limited noise 0.4 and limited path 0.15: pink 0.867, the fan 0.862;
  - 8 in 10 edges where a call's band ends: 0.869 and 0.859;
  - --cut-weight 3: 0.869 and 0.856;
  - 6000 clips: 0.869, 0.863 and 12.05 dB, but the start of a held harmonic burst came out
    1.2 dB down, past the engine test's 1 dB (these weights 0.4 dB); so did the 0.4 and 0.15
    above (1.5 dB).

Then a longer run: 24 epochs instead of 18 on the same clips, the defaults now, took the unseen
voices from 0.893 to 0.894 STOI (pink 0.869 to 0.872, fan 0.859 to 0.864, hiss 0.949 to 0.950,
babble 0.780 to 0.778, hum 0.924 as it was), ESTOI 0.753 to 0.756 and SI-SDR 11.98 to 12.05 dB;
today's set 15.20 to 15.24 dB with pauses 43.4 dB quieter (all with the pitch search as the
generator writes it now; the held harmonic burst's start 0.3 dB down). 30 epochs did no better
(0.893; pink 0.872, the fan 0.863, babble 0.774, 12.04 dB). 6000 clips at 18 epochs
gave as much (--seed 7: 12.00 dB, pink 0.870, the fan 0.864, the burst 0.35 dB down). Each
band's energy over a floor tracked in the model's state (its lowest energy so far, let rise by
5 dB a second) as further inputs of a fresh network, 18 epochs: the fan 0.864 as well, but
babble 0.770, pink 0.868 and 11.86 dB.

Then both: 6000 clips at 24 epochs, the defaults now, took the unseen voices from 0.894 to 0.895
STOI (pink 0.872 to 0.871, fan 0.864 to 0.867, babble 0.778 to 0.779, hum 0.924 to 0.926), ESTOI
0.756 to 0.761 and SI-SDR 12.05 to 12.13 dB with pauses 43.2 dB quieter instead of 40.7; today's
set 15.24 to 15.49 dB and 0.934 to 0.937 (pauses 47.9 dB quieter instead of 43.4; the held
harmonic burst's start 0.4 dB down). With --seed 7: 12.03 dB, the fan 0.865 and babble 0.767.
On 4000 clips, the envelope term's band weights half after third octaves (--envelope-octaves
0.5) gave the fan 0.866, pink 0.871, babble 0.780 and 12.18 dB with pauses 43.7 dB quieter;
at 1 the fan 0.866, babble 0.775 and 12.24 dB, but a fan that switches on took 1.7 s to fall
15 dB instead of 1.05.

With 6000 clips, --envelope-octaves 0.5 gave the unseen voices' fan 0.8695 against RNNoise's
0.8698 (12.11 dB, STOI 0.896, pink 0.872, babble 0.781, pauses 41.9 dB quieter), and with the
generator's absence_scale at 3 instead of 4 0.8706, every column then above RNNoise's; the
same with --seed 7 gave the fan 0.863, so the lead is a seed's (those weights were lost, and
the defaults stayed until the run at the end of this history). 160 units per layer
instead of 128 (4000 clips) gave 12.24 dB but the fan 0.865 and babble 0.769, at 1.245 x the
identity floor. Going on from the committed weights for 6 epochs with the octave weighting
(5e-4 on 6000 clips, seeds 5 and 11; 1e-3 on 4000, seed 13) gave the fan 0.865-0.867, babble
0.773-0.784 and the set 0.894-0.896; the three runs' weights averaged gave 0.867 and 0.896
(absence_scale 3: the fan 0.868 at most).

Then the octave weighting as the default (--envelope-octaves 0.5, 6000 clips, 24 epochs, seed 5),
the committed weights now. Run again on another machine it does not give the same weights bit
for bit (OpenBLAS picks other kernels): the fan 0.8685 with the generator's settings of then
(absence_scale 4, learned_share 0.55), 0.8696 at absence_scale 3, and with absence_scale 2.5 and
learned_share 0.6, the generator's settings now, 0.8701 against RNNoise's 0.8698. Against the
previous weights, the unseen voices went from 12.13 to 12.25 dB SI-SDR, 0.895 to 0.896 STOI and
0.761 to 0.768 ESTOI (pink 0.871 to 0.873, fan 0.867 to 0.870, babble 0.779 to 0.781, hum 0.926
to 0.925), pauses 44.5 dB quieter instead of 43.2; today's set 15.49 to 15.56 dB and 0.937 to
0.938 (fan 0.869 to 0.872). A fan that switches on is 15 dB down after 0.70 s instead of 1.05;
the held vowel's last second loses 3.2 dB instead of 2.8, the engine test's held harmonic
burst's start 0.46 dB. The same settings with --seed 9 gave the fan 0.865 (absence_scale 3):
the last 0.003 is still within a seed's reach, now on the right side.

Then impulsive noise in the pauses, and three sets used in order: these clips; the development
split (devset.py --unseen, version 2: the unseen voices, now also under a worn record's crackle
over hiss and hum, a mechanical keyboard, mouse clicks and knocks at three densities and three
levels), on which every choice below was made; and the test split (testset.py: espeak-ng's
named variants in six languages nothing else speaks, under noise generators or settings nothing
else uses), run once at the end. The clips gained --impulsive (dense crackle over hiss or hum, a
mechanical keyboard, every impulsive track at a random density) at --steady-weight 4; going on
from the previous weights at 5e-4 (a 6-epoch cosine schedule), the weights after its first
epoch are the committed ones (an epoch took 23 minutes on the machine of then, shared with
builds; later epochs were not scored). On the development split, against the previous weights:
SI-SDR 15.24 to 15.30 dB, STOI 0.927 to 0.929, ESTOI 0.838 to 0.840, pauses 43.1 to 45.2 dB
quieter; crackle 16.04 to 16.55 dB, STOI 0.931 to 0.936 (RNNoise 0.943), its pauses 26.8 to
41.4 dB quieter (RNNoise 26.0); babble STOI 0.781 to 0.794; pink STOI 0.873 to 0.871 and its
pauses 53.8 to 50.5 dB, knock's pauses 38.0 to 33.8 dB (RNNoise 10.3); on today's set the
onset probe's fan is 15 dB down after 0.75 s instead of 0.70, the held vowel's last second
loses 3.4 dB instead of 3.2, typing as it was (19.15 dB, 0.979). With the generator's deeper
pull where the held frame decision finds no speech (absence_power_absent 8), chosen on the
development split and checked on today's set, the committed models, development split against
test split (RNNoise in brackets):
  SI-SDR 15.30 (10.91) / 15.24 (11.89) dB, STOI 0.929 (0.919) / 0.910 (0.894), ESTOI 0.840
  (0.824) / 0.824 (0.796), pauses 47.4 (32.2) / 41.2 (27.3) dB quieter;
  STOI by noise, test: pink 0.857 (0.842), hiss 0.941 (0.919), fan 0.818 (0.802), babble 0.736
  (0.721), hum 0.917 (0.897), typing 0.967 (0.946), crackle 0.914 (0.897), keyboard 0.972
  (0.960), mouse 0.994 (0.979), knock 0.980 (0.972); SI-SDR leads under every noise of both;
  pauses by noise, test: pink 45.6 (41.9), hiss 40.6 (56.7), fan 54.0 (46.2), babble 8.2 (6.0),
  hum 54.7 (57.7), typing 45.0 (2.5), crackle 31.2 (30.9), keyboard 38.4 (4.9), mouse 61.7
  (18.9), knock 33.0 (7.1); development: pink 54.6 (65.3), hiss 47.9 (65.8), fan 43.1 (53.4),
  hum 76.1 (64.2), crackle 41.4 (26.0), the rest far ahead.
What trails is the hiss's pauses (and the hum's on the test split, the fan's and pink's on the
development split): in the 60-100 ms after a word the network's gain stays near a half across
the band, and the statistical floor, at a share of 0.4 in the mean, lets the hiss through about
26 dB down, where RNNoise closes at once. A pull to the second power everywhere (absence_power
2) took the development split's hiss pauses to 51.8 dB but cost babble 0.005 STOI and the fan
0.002; a shorter hold of the frame decision moved them by 1 dB. The quality model costs 1.247
times the identity model's instructions per hop under callgrind (1.240 before).
Then the pauses once more, with a fresh test split (testset.py version 2: other voices, languages
and noise settings; version 1 was spent). Much of what was left was no pause at all: every mix
ends in the zeros that pad a file's last hop, and the network, which had never met digital
silence after sound, opened for the 40 ms it saw it coming (a hiss 10-17 dB down instead of
60-80). The generator now keeps the network's gains while silence lies ahead (hold_silence); the
development split's hiss pauses went from 47.9 to 55.0 dB, the fan's from 43.1 to 50.4, nothing
else moved. Teaching it instead (--mute-share 0.25: the input muted from a random frame on,
three epochs from the previous weights at 5e-4) fixed the hiss's end but not the fan's and cost
the development split's fan 0.002-0.005 STOI. What was left lay in the frames after words,
where the clean speech is 50-60 dB under its peak yet the network holds a third to a half:
charging a gain over its target where a band holds noise alone (--leak-weight 3, with the
mutes) took the development split's pauses from 49 to 57 dB (pink 66.0, hiss 64.1, fan 52.2)
but cost the fan 0.003 STOI and babble 0.013; charging it only in frames that hold noise alone
(--pause-weight) is the default now. Going on from the previous weights at 5e-4 for two epochs
(a 2-epoch cosine schedule), with the generator's milder pull once speech has ended
(absence_power_released 2), on the development split against the previous weights (both with
hold_silence; RNNoise in brackets): SI-SDR 15.31 to 15.32 dB, STOI 0.929 to 0.928, pauses 49.6
to 58.0 dB quieter; pink 55.6 to 79.3 (65.3), hiss 55.0 to 60.3 (65.8), fan 50.4 to 48.3 (53.4),
hum 76.5 to 88.0, crackle 41.6 to 51.1, knock 35.8 to 46.0; crackle STOI 0.936 to 0.940 (0.943),
fan 0.870 to 0.867 (0.870), babble 0.794 to 0.788 (0.755); today's set 48.0 to 62.6 dB, the
onset probe's fan 15 dB down after 0.55 s instead of 0.75, the held vowel's last second -3.3 dB
instead of -3.4. --pause-weight 6 gave pauses of 59.7 dB but the vowel -3.6 and SI-SDR 15.27;
the first epoch of either scored as the second within 0.003 STOI. (An epoch took 7-9 minutes on
the machine of then, two runs at once.) The committed weights:
    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/models/train_denoiser.py \
        --init tools/models/denoiser_gains.npz --lr 5e-4 --epochs 2 --steady-weight 4

Data and loss settings (the defaults are the committed weights'):
  --impulsive          (default; --no-impulsive for the four impulsive kinds at their fixed
                       densities alone) a worn record's crackle over hiss or hum and a mechanical
                       keyboard besides typing, mouse, knocks and sparse crackle, every impulsive
                       track at a density of its own (a third to three times the generator's);
  --broad-noise        (default; --no-broad-noise for the narrow set alone) the steady noises
                       drawn two times in three from wider families, as rooms vary: air with its
                       top cut anywhere from 1.5 to 8 kHz and housing resonances (room_air), hum
                       of any 40-130 Hz fundamental, harmonic decay and buzz (room_hum), sloped
                       noise with random shelves (shelved);
  --steady-weight N    a steady noise N times as likely as a transient one (default 6; it was
                       2, then 4);
  --cut-weight W       a gain under its target costs W times one over it (default 2: speech cut
                       is charged more than noise let through);
  --limited-noise S    share of the clips whose noise ends at a band edge (default 0.33; it was
                       1/6, then 0.5);
  --call-edge S        share of those edges drawn where a call's band ends, 3.4-4 or 6.5-8 kHz,
                       instead of anywhere from 2.5 to 8 kHz (default 0.5; it was 0);
  --limited-path S     share of the clips whose whole microphone path does (default 0.1; it was
                       0, then 0.2; 0 for both limits leaves the clips as they were);
  --envelope-weight W  adds W times one minus the correlation of each band's envelope after the
                       gains with the clean one over 384 ms windows (what intelligibility
                       measures follow; default 2). Every epoch prints this term on the
                       hold-out whatever W. First chosen there: with --cut-weight 2 on the clips
                       of --steady-weight 2, W = 0, 0.3 and 1 end at 0.317, 0.308 and 0.299
                       with gain losses of 0.090, 0.091 and 0.096. On the unseen voices, with
                       4000 clips, 2 scores best (above);
  --envelope-octaves S share of the envelope term's band weights that follows how densely the
                       third octaves intelligibility measures count cover each band (default 0.5;
                       at 0 every band alike, at 1 the bands under 400 Hz count most);
  --pause-weight W     a gain over its target costs W times as much in frames where every band
                       holds noise alone, speech 20 dB under it or less (default 3; it was 1);
  --leak-weight W      ... and in every band that does, in any frame (default 1);
  --mute-share S       share of the clips whose input goes to digital silence from a random frame
                       on, for the rest of the clip or 0.2-2 s (default 0; the generator keeps the
                       network's gains while silence lies ahead instead).

    train_denoiser.py [--out FILE] [--clips N] [--epochs N] [--seed N] [--threads N] [--hidden N]
                      [--init FILE] [--lr RATE] [--broad-noise] [--steady-weight N]
                      [--cut-weight W] [--envelope-weight W] [--envelope-octaves S]
                      [--limited-noise S] [--call-edge S] [--limited-path S]
                      [--impulsive] [--pause-weight W] [--leak-weight W] [--mute-share S]
                      [--keep-epochs] [--data-only]
The clips are kept in the cache (corpus/train/sets/) under the settings that make them, so runs
that differ only in how they train share one set; --data-only builds it and stops.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import random
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "bench"))
import corpus  # noqa: E402
import devset  # noqa: E402
import metrics  # noqa: E402
import denoiser_features as feat  # noqa: E402
import denoiser_voices as voices  # noqa: E402
from denoiser_noises import microphone, noise  # noqa: E402

RATE = feat.SAMPLE_RATE
CLIP_SECONDS = 8.0
HIDDEN = 128
INPUT_FRAMES = feat.LOOKAHEAD_FRAMES + 1
# Share of the clips whose noise ends at a band edge (--limited-noise).
LIMITED_NOISE = 0.33
# ... whose microphone path does (--limited-path) ...
LIMITED_PATH = 0.1
# ... and of the limited noises, the share that ends where a call's band does (--call-edge).
CALL_EDGE = 0.5
# Processes and threads for building the data: the machine is shared with builds.
WORKERS = 3

# Prompt packages beyond the benchmark's two G.722 voices: (package, voice tag, bandwidth Hz).
GSM_PACKAGES = tuple(p for p in (
    ("asterisk-prompt-es-co", "es-co", 3800.0),
    ("asterisk-prompt-fr-armelle", "fr", 3800.0),
    ("asterisk-prompt-it-menardi-gsm", "it", 3800.0),
) if p[0] not in voices.HELD_OUT_PROMPT_PACKAGES)
G722_BANDWIDTH = 7600.0
ESPEAK_BANDWIDTH = 10500.0

# espeak-ng sentences of our own (the benchmark's eight are not among them).
ESPEAK_TEXTS = {
    "en": ("Let me share my screen so everyone can see the numbers.",
           "I think we lost you for a moment, could you say that again?",
           "The build finished an hour ago, but the tests are still running.",
           "Good morning everyone, thanks for joining on such short notice.",
           "Can you hear me now? I switched to the other microphone.",
           "We should ship the fix on Monday and watch the reports closely.",
           "My camera is off because the connection here is very slow.",
           "Seven hundred and twenty four, that is the final count."),
    "es": ("Perdona, se corto la llamada, me repites la ultima parte?",
           "Vamos a revisar el presupuesto antes de la reunion del jueves.",
           "Hoy hace mucho calor y la oficina no tiene aire acondicionado.",
           "Te mando el enlace por el chat en un momento."),
    "fr": ("Bonjour a tous, on commence dans deux minutes.",
           "Je crois que ton micro coupe, tu peux repeter?",
           "Le rapport sera pret demain matin avant neuf heures."),
    "it": ("Buongiorno, mi sentite bene adesso?",
           "La riunione e spostata a domani pomeriggio alle tre.",
           "Ti mando il documento appena finisco di correggerlo."),
    "de": ("Ich teile jetzt meinen Bildschirm, einen Moment bitte.",
           "Die Verbindung ist heute leider sehr schlecht."),
    "pt": ("Bom dia, voces conseguem me ouvir bem?",),
}
ESPEAK_VARIANTS = tuple(v for v in ("", "+m1", "+m3", "+m4", "+m5", "+m7", "+m8", "+f1", "+f2",
                                    "+f4", "+f5", "+klatt", "+klatt4", "+croak", "+whisper")
                        if v not in voices.HELD_OUT_ESPEAK_VARIANTS)
# Voice changes drawn for every synthetic utterance and a share of the recorded ones: speed
# (tempo), pitch and formants (a resampling shift with the pitch put back), each on its own.
AUGMENTED_COPIES = 3
PROMPT_AUGMENT_SHARE = 0.3


# --- speech -------------------------------------------------------------------------------------

def _decode(src: Path, fmt: str, dst: Path) -> Path:
    if not dst.is_file():
        x = corpus._ffmpeg_to_float(["-f", fmt, "-i", str(src)])
        x = x - np.float32(x.mean()) if x.size else x
        corpus._atomic_write(dst, x.astype(np.float32))
    return dst


def _dev_speech_names() -> set[str]:
    _, manifest = devset.load_manifest(verbose=False)
    return {name for mix in manifest["mixes"] for name in mix["speech"]}


def speech_pool(verbose: bool) -> list[tuple[Path, float]]:
    """(cached 48 kHz WAV, bandwidth) for every training utterance."""
    exclude = _dev_speech_names()
    cache = corpus.cache_dir()
    jobs = []
    for voice in ("en", "es"):
        for p in corpus.package_prompts(voice):
            name = corpus._prompt_name(voice, p)
            if name in exclude or corpus._prompt_seconds(p) < 0.6:
                continue
            jobs.append((p, "g722", cache / (name + ".wav"), G722_BANDWIDTH))
    for package, tag, bandwidth in GSM_PACKAGES:
        listing = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True,
                                 text=True).stdout.split()
        for line in sorted(listing):
            p = Path(line)
            if p.suffix != ".gsm" or p.stat().st_size < 0.6 * 1650:  # GSM: 1650 bytes a second
                continue
            words = set(p.stem.lower().replace("_", "-").split("-"))
            if words & corpus._NON_SPEECH_WORDS:
                continue
            rel = "_".join(p.relative_to(p.parents[1]).with_suffix("").parts)
            jobs.append((p, "gsm", cache / "train" / tag / (rel + ".wav"), bandwidth))
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        paths = list(pool.map(lambda j: _decode(j[0], j[1], j[2]), jobs))
    out = [(path, j[3]) for path, j in zip(paths, jobs)]
    espeak = corpus._require("espeak-ng")
    rng = random.Random(5)
    espeak_jobs = []
    for lang, texts in ESPEAK_TEXTS.items():
        for i, text in enumerate(texts):
            for variant in ESPEAK_VARIANTS:
                if rng.random() < 0.45:
                    continue
                speed = rng.randint(130, 195)
                pitch = rng.randint(15, 85)
                tag = hashlib.sha1(f"{lang}{variant}{i}{speed}{pitch}".encode()).hexdigest()[:10]
                espeak_jobs.append((lang + variant, text, speed, pitch,
                                    cache / "train" / "espeak" / f"{tag}.wav"))

    if any(not job[4].is_file() for job in espeak_jobs):
        corpus.require_espeak_variants(espeak, ESPEAK_VARIANTS)

    def say(job):
        voice, text, speed, pitch, dst = job
        if not dst.is_file():
            with tempfile.TemporaryDirectory() as tmp:
                raw = os.path.join(tmp, "tts.wav")
                subprocess.run([espeak, "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", raw,
                                text], check=True, capture_output=True)
                corpus._atomic_write(dst, corpus._ffmpeg_to_float(["-i", raw]))
        return dst

    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        out += [(p, ESPEAK_BANDWIDTH) for p in pool.map(say, espeak_jobs)]
    festival_jobs = [(v, t) for v in voices.festival_voices(held_out=False)
                     for t in voices.festival_texts(v, development=False)]
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        out += [(p, voices.FESTIVAL_VOICES[v][2])
                for p, (v, _) in zip(pool.map(lambda j: voices.festival_utterance(*j), festival_jobs),
                                     festival_jobs)]
    recorded = len(paths)
    aug_jobs = []
    for i, (path, bw) in enumerate(out):
        copies = AUGMENTED_COPIES if i >= recorded else int(rng.random() < PROMPT_AUGMENT_SHARE)
        for _ in range(copies):
            aug_jobs.append((path, bw, rng.uniform(0.85, 1.18), rng.uniform(-4.0, 4.0),
                             rng.uniform(0.88, 1.14)))
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        out += [(p, j[1] * min(1.0, j[4])) for p, j in zip(pool.map(_augment, aug_jobs), aug_jobs)]
    if verbose:
        print(f"speech: {len(out)} utterances ({len(exclude)} development-set prompts and the "
              f"held-out voices left out; {len(festival_jobs)} Festival, {len(aug_jobs)} changed "
              f"copies)", flush=True)
    return out


def _augment(job) -> Path:
    """A copy of one utterance with its speed, pitch (semitones) and formants (a factor) changed."""
    src, _, tempo, semitones, formant = job
    tag = hashlib.sha1(f"{src}{tempo:.4f}{semitones:.4f}{formant:.4f}".encode()).hexdigest()[:12]
    dst = corpus.cache_dir() / "train" / "changed" / f"{tag}.wav"
    if not dst.is_file():
        sox = corpus._require("sox")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.wav")
            # speed shifts pitch and formants together; pitch then moves the pitch alone back
            # and on to where it should be, and tempo undoes the length change.
            cents = 100.0 * semitones - 1200.0 * np.log2(formant)
            subprocess.run([sox, str(src), "-b", "32", "-e", "floating-point", out,
                            "speed", f"{formant:.4f}", "pitch", f"{cents:.1f}",
                            "tempo", "-s", f"{tempo / formant:.4f}", "rate", str(RATE)],
                           check=True, capture_output=True)
            x = corpus.load_wav(out)
            corpus._atomic_write(dst, (x / max(1.0, float(np.max(np.abs(x))))).astype(np.float32))
    return dst


# --- noise: denoiser_noises.py ------------------------------------------------------------------

# --- mixes --------------------------------------------------------------------------------------

def _speech_track(rng, n, speech):
    s = np.zeros(n)
    bandwidth = 0.0
    pos = int(rng.uniform(0.0, 2.0) * RATE)
    while pos < n - RATE // 4:
        path, bw = speech[int(rng.integers(len(speech)))]
        x = corpus.load_wav(path).astype(np.float64)
        take = min(x.size, n - pos)
        s[pos:pos + take] = x[:take]
        bandwidth = max(bandwidth, bw)
        pos += take + int(rng.uniform(0.1, 1.2) * RATE)
    return s, bandwidth


def random_eq(rng):
    """A random smooth response: +-5 dB bumps on a log-frequency grid and a tilt."""
    points = np.log2(np.geomspace(60.0, 20000.0, 8))
    gains = rng.normal(0.0, 3.0, points.size).clip(-6, 6) + \
        rng.uniform(-2.0, 1.0) * (points - np.log2(1000.0))
    return lambda f: 10 ** (np.interp(np.log2(f), points, gains) / 20.0)


def call_bandwidth(rng):
    """Where a call or a 16 kHz recording ends: 3.4-4 kHz or 6.5-8 kHz, each half the time."""
    return rng.uniform(3400, 4000) if rng.random() < 0.5 else rng.uniform(6500, 8000)


def make_clip(args):
    """Features, targets and loss mask of one clip, each [frames, BANDS]."""
    seed, speech, broad, steady_weight, limited_noise, limited_path, call_edge, impulsive = args
    rng = np.random.default_rng(seed)
    n = int(CLIP_SECONDS * RATE)
    has_speech = rng.random() >= 1 / 12
    s, bandwidth = np.zeros(n), 0.0
    if has_speech:
        s, bandwidth = _speech_track(rng, n, speech)
        try:
            s *= np.sqrt(10 ** ((-26 + rng.uniform(-12, 12)) / 10) / devset.active_power(s))
        except ValueError:  # a prompt that is (nearly) silent
            has_speech, s, bandwidth = False, np.zeros(n), 0.0
    # A third of the talkers come through a codec or a call: nothing above 4 or 8 kHz. Those clips
    # teach that what lies above the talker's band is noise (their mask keeps every band).
    limited = has_speech and rng.random() < 1 / 3
    if limited:
        s = devset.band_limit(s, min(call_bandwidth(rng), bandwidth))
    v, is_transient = noise(rng, n, speech, broad, steady_weight, impulsive)
    if rng.random() < 1 / 40:
        v *= 10 ** (-90 / 20)
    elif has_speech:
        snr = rng.uniform(5, 30) if is_transient else rng.uniform(-5, 20)
        v *= np.sqrt(devset.active_power(s) / 10 ** (snr / 10))
    else:
        v *= 10 ** ((-26 + rng.uniform(-30, 6)) / 20)
    # Noise that ends at a band edge while the voice goes on above it (a fan heard through a
    # codec, a narrowband source), and a microphone path that carries nothing above 4 or 8 kHz
    # at all (a headset's call mode): empty bands hold the voice or nothing.
    if limited_noise and rng.random() < limited_noise:
        edge = call_bandwidth(rng) if call_edge and rng.random() < call_edge else \
            rng.uniform(2500, 8000)
        v = devset.band_limit(v, edge)
    if limited_path and rng.random() < limited_path:
        cut = call_bandwidth(rng)
        s, v = devset.band_limit(s, cut), devset.band_limit(v, cut)
    if rng.random() < 0.6:  # the microphone colours speech and noise alike
        eq = random_eq(rng)
        low_cut = rng.uniform(50, 250) if rng.random() < 0.5 else None
        s, v = microphone(rng, s, low_cut, eq), microphone(rng, v, low_cut, eq)
    peak = np.max(np.abs(s + v))
    if peak > 0.99:
        s, v = s * 0.99 / peak, v * 0.99 / peak
    w = feat.band_matrix()
    es = feat.band_energies(feat.spectra(s), w)
    en = feat.band_energies(feat.spectra(v), w)
    ex = feat.band_energies(feat.spectra(s + v), w)
    target = np.sqrt(es / (es + en + 1e-20))
    mask = np.ones_like(target)
    if has_speech and not limited:
        active = es.sum(axis=1) > 1e-3 * np.percentile(es.sum(axis=1), 95)
        centres_hz = feat.band_centres() * RATE / feat.N_FFT
        above = centres_hz > bandwidth
        mask[np.ix_(active, above)] = 0.0
    quiet = (es + en) < 1e-14  # nothing there at all: any gain is right
    mask[quiet] = 0.0
    return (feat.log_energies(ex).astype(np.float32), target.astype(np.float32),
            mask.astype(np.float32))


def build_set(clips: int, seed: int, speech, verbose: bool, broad: bool = False,
              steady_weight: int = 2, limited_noise: float = 0.0, limited_path: float = 0.0,
              call_edge: float = 0.0, impulsive: bool = False):
    t0 = time.time()
    # Several runs of other training settings share one set: it is kept in the cache under the
    # settings that make it.
    key = hashlib.sha1(repr((clips, seed, len(speech), broad, steady_weight, limited_noise,
                             limited_path, call_edge, impulsive, CLIP_SECONDS)).encode()
                       ).hexdigest()[:16]
    cached = corpus.cache_dir() / "train" / "sets" / f"{key}.npz"
    if cached.is_file():
        with np.load(cached) as data:
            x, y, m = data["x"], data["y"], data["m"]
        if verbose:
            print(f"data: {clips} clips from {cached}", flush=True)
        return x, y, m
    jobs = [(seed * 1_000_003 + i, speech, broad, steady_weight, limited_noise, limited_path,
             call_edge, impulsive)
            for i in range(clips)]
    with ProcessPoolExecutor(max_workers=WORKERS) as pool:
        out = list(pool.map(make_clip, jobs, chunksize=8))
    x = np.stack([o[0] for o in out])
    y = np.stack([o[1] for o in out])
    m = np.stack([o[2] for o in out])
    cached.parent.mkdir(parents=True, exist_ok=True)
    tmp = cached.with_name(f"{key}.{os.getpid()}.tmp.npz")
    np.savez(tmp, x=x, y=y, m=m)
    os.replace(tmp, cached)
    if verbose:
        print(f"data: {clips} clips of {CLIP_SECONDS:.0f} s, {x.shape[0] * x.shape[1]} frames, "
              f"{time.time() - t0:.0f} s", flush=True)
    return x, y, m


# --- network ------------------------------------------------------------------------------------

def make_net(torch, hidden=None):
    nn = torch.nn
    hidden = hidden or HIDDEN

    class GainNet(nn.Module):
        def __init__(self):
            super().__init__()
            self.dense = nn.Linear(INPUT_FRAMES * feat.BANDS, hidden)
            self.gru1 = nn.GRU(hidden, hidden, batch_first=True)
            self.gru2 = nn.GRU(hidden, hidden, batch_first=True)
            self.out = nn.Linear(2 * hidden, feat.BANDS)

        def forward(self, x):
            h = torch.tanh(self.dense(x))
            a, _ = self.gru1(h)
            b, _ = self.gru2(a)
            return torch.sigmoid(self.out(torch.cat([a, b], dim=2)))

    return GainNet()


def load_weights(torch, net, path: Path):
    """Sets the network to the weights of a file save() wrote; returns its input normalisation."""
    with np.load(path) as data:
        w = {k: data[k] for k in data.files}
    state = {"dense.weight": w["dense_w"], "dense.bias": w["dense_b"],
             "out.weight": w["out_w"], "out.bias": w["out_b"]}
    for layer in ("gru1", "gru2"):
        for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            state[f"{layer}.{name}_l0"] = w[f"{layer}_{name}"]
    net.load_state_dict({k: torch.from_numpy(v.astype(np.float32)) for k, v in state.items()})
    return w["feature_mean"].astype(np.float32), w["feature_std"].astype(np.float32)


def muted(torch, x, mask, share, silent, gen):
    """A copy of a batch's normalised features and loss mask in which `share` of the clips have
    the microphone muted: from a random frame on, for the rest of the clip or (half of them) for
    0.2-2 s, the input is digital silence, as a muted or stopped device gives and a file's end
    once its last hop is padded. The gains of the silent frames change nothing and are left out
    of the loss; the frames before the mute keep theirs, so that silence ahead of the frame being
    decided is no reason to let its noise through."""
    x = x.clone()
    mask = mask.clone()
    clips, frames = x.shape[0], x.shape[1]
    la = feat.LOOKAHEAD_FRAMES
    for i in range(clips):
        if float(torch.rand(1, generator=gen)) >= share:
            continue
        start = int(torch.randint(frames // 4, frames - 1, (1,), generator=gen))
        end = frames
        if float(torch.rand(1, generator=gen)) < 0.5:
            end = min(frames, start + int(torch.randint(20, 200, (1,), generator=gen)))
        x[i, start:end] = silent
        # Targets are shifted by the lookahead: the gain of frame t is decided at step t + la.
        mask[i, start + la:end + la] = 0.0
    return x, mask


def train(x, y, m, epochs, seed, threads, verbose, checkpoint=None, hidden=None, init=None,
          lr=2e-3, cut_weight=1.0, envelope_weight=0.0, envelope_octaves=0.0, mute_share=0.0,
          leak_weight=1.0, pause_weight=1.0):
    import torch
    torch.manual_seed(seed)
    torch.set_num_threads(threads)
    net = make_net(torch, hidden)
    if init:
        # Going on from earlier weights: their input normalisation stays.
        mean, std = load_weights(torch, net, Path(init))
    else:
        # The network's input normalisation, written with the weights.
        mean = x.reshape(-1, feat.BANDS).mean(axis=0)
        std = x.reshape(-1, feat.BANDS).std(axis=0) + 1e-3
    xs = torch.from_numpy((x - mean) / std)
    # The frame a step decides is the oldest it sees: shift the targets by the lookahead.
    la = feat.LOOKAHEAD_FRAMES
    pad_val = float((np.log(feat.LOG_FLOOR) - mean.mean()) / std.mean())
    ys = torch.from_numpy(np.concatenate([np.zeros_like(y[:, :la]), y[:, :-la]], axis=1))
    ms = torch.from_numpy(np.concatenate([np.zeros_like(m[:, :la]), m[:, :-la]], axis=1))
    amp = np.sqrt(np.exp(x.astype(np.float64))).astype(np.float32)
    amps = torch.from_numpy(np.concatenate([np.zeros_like(amp[:, :la]), amp[:, :-la]], axis=1))
    band_weight = torch.from_numpy(envelope_band_weights(envelope_octaves))

    # Digital silence as the network reads it: the log floor, normalised.
    silent = torch.from_numpy(((np.log(feat.LOG_FLOOR) - mean) / std).astype(np.float32))

    def loss_of(g, idx, mask):
        loss = gain_loss(torch, g, ys[idx], mask, cut_weight, leak_weight, pause_weight)
        if envelope_weight:
            loss = loss + envelope_weight * envelope_loss(torch, g, ys[idx], mask, amps[idx],
                                                          band_weight)
        return loss
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=epochs)
    clips = xs.shape[0]
    hold = max(1, clips // 20)  # last 5 %: held out, loss printed
    batch = 32
    gen = torch.Generator().manual_seed(seed)
    for epoch in range(epochs):
        t0 = time.time()
        net.train()
        order = torch.randperm(clips - hold, generator=gen)
        total = 0.0
        for i in range(0, clips - hold, batch):
            idx = order[i:i + batch]
            xb, mb = xs[idx], ms[idx]
            if mute_share:
                xb, mb = muted(torch, xb, mb, mute_share, silent, gen)
            g = net(stack_frames_norm(torch, xb, pad_val))
            loss = loss_of(g, idx, mb)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            opt.step()
            total += float(loss) * idx.numel()
        sched.step()
        net.eval()
        with torch.no_grad():
            # The plain gain loss and the envelope term apart, the same for every setting, so
            # runs of different losses compare on one scale.
            tail = torch.arange(clips - hold, clips)
            g = net(stack_frames_norm(torch, xs[tail], pad_val))
            held = gain_loss(torch, g, ys[tail], ms[tail])
            held_env = envelope_loss(torch, g, ys[tail], ms[tail], amps[tail])
        if checkpoint:
            checkpoint(net, mean, std, epoch + 1)
        if verbose:
            print(f"epoch {epoch + 1}/{epochs}: train {total / (clips - hold):.5f} "
                  f"held-out {float(held):.5f} envelope {float(held_env):.5f} "
                  f"({time.time() - t0:.0f} s)", flush=True)
    return net, mean, std


def stack_frames_norm(torch, x, pad_val):
    # Before a clip's first frame: silence. (The model's state starts at zero, an average frame;
    # the two differ in a stream's first 40 ms only. Padding with zeros here instead gave weights
    # that scored the same on both development sets yet took the engine tests' simulated talker
    # 20 dB further down: the network is that sensitive to what its training saw, so the
    # committed weights and the padding they were trained with stay together.)
    pad = torch.full((x.shape[0], INPUT_FRAMES - 1, x.shape[2]), pad_val)
    padded = torch.cat([pad, x], dim=1)
    return torch.cat([padded[:, k:k + x.shape[1], :] for k in range(INPUT_FRAMES)], dim=2)


def gain_loss(torch, g, target, mask, cut_weight=1.0, leak_weight=1.0, pause_weight=1.0):
    # Errors on compressed gains, with a quartic term that punishes large misses (a word cut or a
    # burst of noise let through) more than many small ones. cut_weight > 1 charges a gain under
    # its target (speech cut) more than one over it (noise let through); leak_weight charges a
    # gain over its target where the band holds noise alone (speech 20 dB under it or less),
    # pause_weight where the whole frame does (a pause, where what is let through is heard).
    d = (torch.sqrt(g + 1e-8) - torch.sqrt(target + 1e-8)) * mask
    over = torch.ones_like(d)
    if leak_weight != 1.0:
        over = torch.where(target < LEAK_TARGET, torch.full_like(d, leak_weight), over)
    if pause_weight != 1.0:
        pause = (target * mask).amax(dim=-1, keepdim=True) < LEAK_TARGET
        over = torch.where(pause, torch.full_like(d, pause_weight), over)
    w = torch.where(d < 0, torch.full_like(d, cut_weight), over)
    return (torch.mean(w * d ** 2) + 4.0 * torch.mean(w * d ** 4)) / \
        torch.clamp(mask.mean(), min=1e-3)


# A band's target gain below which it holds noise alone: speech 20 dB under the noise.
LEAK_TARGET = 0.1
ENVELOPE_FRAMES = 38  # ~384 ms of 10 ms hops: the span over which intelligibility follows bands


def envelope_band_weights(share):
    """Weights [BANDS] of the bands in the envelope term, mean 1: a share of them follows how
    densely third-octave bands from 150 Hz to 4.3 kHz (those intelligibility measures count, each
    alike) cover the band, the rest is even. At low frequencies a third octave is narrower than a
    band, so the bands under 400 Hz count most."""
    hz = np.arange(feat.FREQ_BINS) * RATE / feat.N_FFT
    half_bin = 0.5 * RATE / feat.N_FFT
    density = np.zeros(feat.FREQ_BINS)
    for centre in metrics.STOI_MIN_FREQ * 2.0 ** (np.arange(metrics.STOI_BANDS) / 3.0):
        lo, hi = centre * 2.0 ** (-1 / 6), centre * 2.0 ** (1 / 6)
        overlap = np.minimum(hz + half_bin, hi) - np.maximum(hz - half_bin, lo)
        density += np.clip(overlap, 0.0, None) / (hi - lo)
    octaves = density @ feat.band_matrix()
    return ((1.0 - share) + share * octaves / octaves.mean()).astype(np.float32)


def envelope_loss(torch, g, target, mask, amplitude, band_weight=None):
    """1 - the correlation of each band's envelope after the gains with the clean one, over
    windows of ENVELOPE_FRAMES, averaged over the windows that hold speech. The clean band
    amplitude is the target gain times the mixture's; the output's is the gain times it."""
    frames = g.shape[1] // ENVELOPE_FRAMES * ENVELOPE_FRAMES
    shape = (g.shape[0], frames // ENVELOPE_FRAMES, ENVELOPE_FRAMES, g.shape[2])
    a = (amplitude * mask)[:, :frames].reshape(shape)
    est = g[:, :frames].reshape(shape) * a
    ref = target[:, :frames].reshape(shape) * a
    est = est - est.mean(dim=2, keepdim=True)
    ref = ref - ref.mean(dim=2, keepdim=True)
    corr = (est * ref).sum(dim=2) / torch.sqrt((est ** 2).sum(dim=2) * (ref ** 2).sum(dim=2)
                                               + 1e-12)
    energy = (target[:, :frames].reshape(shape) * a).pow(2).sum(dim=(2, 3))
    speech = (energy > 1e-3 * energy.amax(dim=1, keepdim=True)).float() * (energy > 1e-9).float()
    weight = speech[:, :, None].expand_as(corr)
    if band_weight is not None:
        weight = weight * band_weight
    return ((1.0 - corr) * weight).sum() / torch.clamp(weight.sum(), min=1.0)


def save(net, mean, std, path: Path, meta: dict):
    # Half precision keeps the file small; the generator computes in single precision, and the
    # development set scores the same either way.
    p = {k: v.detach().numpy().astype(np.float16) for k, v in net.state_dict().items()}
    weights = {
        "feature_mean": mean.astype(np.float32), "feature_std": std.astype(np.float32),
        "dense_w": p["dense.weight"], "dense_b": p["dense.bias"],
        "out_w": p["out.weight"], "out_b": p["out.bias"],
    }
    for layer in ("gru1", "gru2"):
        for name in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
            weights[f"{layer}_{name.replace('_l0', '')}"] = p[f"{layer}.{name}"]
    weights["meta"] = np.array(repr(meta))
    tmp = path.with_name(path.name + ".tmp.npz")
    np.savez_compressed(tmp, **weights)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(HERE / "denoiser_gains.npz"))
    parser.add_argument("--clips", type=int, default=6000)
    parser.add_argument("--epochs", type=int, default=24)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--hidden", type=int, default=HIDDEN, help="units per layer")
    parser.add_argument("--init", default="",
                        help="weights to go on from (default: a fresh network)")
    parser.add_argument("--lr", type=float, default=2e-3, help="initial learning rate")
    parser.add_argument("--broad-noise", action=argparse.BooleanOptionalAction, default=True,
                        help="draw the steady noises from the wider room families")
    parser.add_argument("--steady-weight", type=int, default=6,
                        help="how many times as likely a steady noise is drawn as a transient")
    parser.add_argument("--cut-weight", type=float, default=2.0,
                        help="loss weight of a gain under its target against one over it")
    parser.add_argument("--envelope-weight", type=float, default=2.0,
                        help="weight of the band-envelope correlation term")
    parser.add_argument("--envelope-octaves", type=float, default=0.5,
                        help="share of the envelope term's band weights that follows third "
                             "octaves")
    parser.add_argument("--impulsive", action=argparse.BooleanOptionalAction, default=True,
                        help="a worn record's crackle and a mechanical keyboard besides the "
                             "other impulsive noises, all at random densities")
    parser.add_argument("--mute-share", type=float, default=0.0,
                        help="share of clips in which the input drops to digital silence")
    parser.add_argument("--leak-weight", type=float, default=1.0,
                        help="loss weight of a gain over its target in bands of noise alone")
    parser.add_argument("--pause-weight", type=float, default=3.0,
                        help="loss weight of a gain over its target in frames of noise alone")
    parser.add_argument("--keep-epochs", action="store_true",
                        help="also keep each epoch's weights beside --out (NAME.eN.npz)")
    parser.add_argument("--data-only", action="store_true",
                        help="build (and cache) the clips, then stop")
    parser.add_argument("--limited-noise", type=float, default=LIMITED_NOISE,
                        help="share of clips whose noise ends at a band edge")
    parser.add_argument("--limited-path", type=float, default=LIMITED_PATH,
                        help="share of clips whose speech and noise both end at 4 or 8 kHz")
    parser.add_argument("--call-edge", type=float, default=CALL_EDGE,
                        help="share of the band-limited noises that end at 3.4-4 or 6.5-8 kHz")
    args = parser.parse_args(argv)
    speech = speech_pool(True)
    x, y, m = build_set(args.clips, args.seed, speech, True, args.broad_noise, args.steady_weight,
                        args.limited_noise, args.limited_path, args.call_edge, args.impulsive)
    if args.data_only:
        return 0
    meta = {"clips": args.clips, "epochs": args.epochs, "seed": args.seed, "hidden": args.hidden,
            "init": Path(args.init).name if args.init else "", "lr": args.lr}
    if args.broad_noise or args.cut_weight != 1.0 or args.envelope_weight or \
            args.steady_weight != 2:
        meta.update(broad_noise=args.broad_noise, steady_weight=args.steady_weight,
                    cut_weight=args.cut_weight, envelope_weight=args.envelope_weight)
    if args.envelope_octaves:
        meta.update(envelope_octaves=args.envelope_octaves)
    if args.impulsive:
        meta.update(impulsive=True)
    if args.limited_noise or args.limited_path:
        meta.update(limited_noise=args.limited_noise, limited_path=args.limited_path,
                    call_edge=args.call_edge)
    if args.mute_share:
        meta.update(mute_share=args.mute_share)
    if args.leak_weight != 1.0:
        meta.update(leak_weight=args.leak_weight)
    if args.pause_weight != 1.0:
        meta.update(pause_weight=args.pause_weight)
    out = Path(args.out)

    def checkpoint(net, mean, std, epoch):
        # Written after every epoch as well, so a long run can be looked at (or stopped) on the
        # way, and each epoch scored on its own with --keep-epochs.
        save(net, mean, std, out, meta)
        if args.keep_epochs:
            save(net, mean, std, out.with_name(f"{out.stem}.e{epoch}{out.suffix}"), meta)

    net, mean, std = train(x, y, m, args.epochs, args.seed, args.threads, True, checkpoint,
                           args.hidden, args.init, args.lr, args.cut_weight,
                           args.envelope_weight, args.envelope_octaves, args.mute_share,
                           args.leak_weight, args.pause_weight)
    save(net, mean, std, Path(args.out), meta)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
