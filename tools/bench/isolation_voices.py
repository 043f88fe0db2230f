"""The held-out voices of the voice isolation benchmark: Debian's Festival voices.

The graph's constants are tuned on the development voices (the prompt voices and espeak-ng, see
isolation_bench.py) and never on these. Each voice says sentences of its own language; voices of
one language start at different sentences so that no pair has both talkers saying the same words.
The sex of each voice is the one its package declares.

Packages: scripts/deps/isolation-voices.apt.
"""

from __future__ import annotations

import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

TEXTS = {
    "en": (
        "Our train leaves at half past nine, so we should pack the bags tonight.",
        "The library closes early on Sundays, but the reading room stays open.",
        "She painted the kitchen a pale shade of green and hung new curtains.",
        "If the battery runs low, the laptop saves your work and goes to sleep.",
        "Two of the windows on the north side let in a cold draught every winter.",
        "We ordered soup, fresh bread and a large salad for the whole table.",
        "The meeting notes will be shared with everyone by the end of the day.",
        "He fixed the old bicycle with a spanner, some oil and a lot of patience.",
        "Please leave the parcel with the neighbour if nobody answers the door.",
        "The children built a snowman with a carrot nose and a striped scarf.",
        "Most of the guests arrived late because of the traffic on the bridge.",
        "I would like a window seat, away from the kitchen, if that is possible.",
    ),
    "it": (
        "Domani mattina andiamo al mercato a comprare frutta e verdura fresca.",
        "Il treno per Milano parte alle nove e mezza dal binario quattro.",
        "La biblioteca resta chiusa la domenica, ma apre presto il lunedi.",
        "Mia sorella abita in una piccola citta vicino al mare.",
        "Abbiamo spostato la riunione a venerdi pomeriggio per via della festa.",
        "Il gatto dorme tutto il giorno sul divano accanto alla finestra.",
        "Ricordati di spegnere le luci prima di uscire di casa stasera.",
        "Questa estate vorremmo fare un lungo viaggio in bicicletta.",
    ),
    "ca": (
        "Demà al matí anirem al mercat a comprar fruita i verdura fresca.",
        "El tren cap a Girona surt a dos quarts de deu de la via quatre.",
        "La biblioteca tanca els diumenges, però obre d'hora el dilluns.",
        "La meva germana viu en un poble petit a prop del mar.",
        "Hem canviat la reunió al divendres a la tarda per la festa.",
        "El gat dorm tot el dia al sofà, al costat de la finestra.",
        "Recorda apagar els llums abans de sortir de casa aquesta nit.",
        "Aquest estiu volem fer un llarg viatge en bicicleta per la costa.",
    ),
    "cs": (
        "Zítra ráno půjdeme na trh koupit čerstvé ovoce a zeleninu.",
        "Vlak do Brna odjíždí v půl desáté ze čtvrté koleje.",
        "Knihovna je v neděli zavřená, ale v pondělí otevírá brzy.",
        "Moje sestra bydlí v malém městě blízko řeky.",
        "Schůzku jsme přesunuli na pátek odpoledne kvůli svátku.",
        "Kočka spí celý den na gauči vedle okna.",
        "Nezapomeň zhasnout světla, než dnes večer odejdeš z domu.",
        "Letos v létě bychom rádi jeli na dlouhý výlet na kole.",
    ),
    "fi": (
        "Huomenna aamulla menemme torille ostamaan tuoreita hedelmiä ja vihanneksia.",
        "Juna Tampereelle lähtee puoli kymmeneltä raiteelta neljä.",
        "Kirjasto on suljettu sunnuntaisin, mutta maanantaina se aukeaa aikaisin.",
        "Siskoni asuu pienessä kaupungissa lähellä merta.",
        "Siirsimme kokouksen perjantai-iltapäivään juhlapyhän takia.",
        "Kissa nukkuu koko päivän sohvalla ikkunan vieressä.",
        "Muista sammuttaa valot ennen kuin lähdet kotoa tänä iltana.",
        "Tänä kesänä haluaisimme tehdä pitkän pyörämatkan.",
    ),
}

# The encodings the voices' front ends read.
ENCODING = {"en": "utf-8", "it": "utf-8", "ca": "latin-1", "cs": "iso8859-2", "fi": "latin-1"}

# name: (Festival voice, language, sex, index among the voices of its language)
VOICES = {
    "slt-en": ("cmu_us_slt_arctic_hts", "en", "f", 0),
    "ona-ca": ("upc_ca_ona_hts", "ca", "f", 0),
    "lp-it": ("lp_diphone", "it", "f", 0),
    "dita-cs": ("czech_dita", "cs", "f", 0),
    "lj-fi": ("suo_fi_lj_diphone", "fi", "f", 0),
    "kal-en": ("kal_diphone", "en", "m", 1),
    "ked-en": ("ked_diphone", "en", "m", 2),
    "pc-it": ("pc_diphone", "it", "m", 1),
    "machac-cs": ("czech_machac", "cs", "m", 1),
    "mv-fi": ("hy_fi_mv_diphone", "fi", "m", 1),
}

SENTENCES_PER_VOICE = 6  # the first half for the target's utterance, the rest for its enrollment


def sentences(name: str) -> tuple[str, ...]:
    _, language, _, index = VOICES[name]
    texts = TEXTS[language]
    start = 4 * index
    return tuple(texts[(start + i) % len(texts)] for i in range(SENTENCES_PER_VOICE))


def synthesise(name: str, decode) -> list[np.ndarray]:
    """The voice's sentences, each decoded by `decode(path, kind)` at the benchmark's rate."""
    voice, language, _, _ = VOICES[name]
    text2wave = shutil.which("text2wave")
    if text2wave is None:
        raise RuntimeError("text2wave not found: install the packages in "
                           "scripts/deps/isolation-voices.apt")
    clips = []
    for text in sentences(name):
        with tempfile.TemporaryDirectory() as tmp:
            src, wav = Path(tmp) / "text.txt", Path(tmp) / "speech.wav"
            src.write_bytes(text.encode(ENCODING[language]))
            subprocess.run([text2wave, "-eval", f"(voice_{voice})", str(src), "-o", str(wav)],
                           check=True, capture_output=True)
            clips.append(decode(wav, "wav"))
    return clips


def pairs(names: list[str]) -> list[tuple[str, str]]:
    """Each target against the next two voices of its own sex and two of the other sex: same-sex
    and cross-sex pairs in equal numbers, every voice on both sides."""
    women = [n for n in names if VOICES[n][2] == "f"]
    men = [n for n in names if VOICES[n][2] == "m"]
    out = []
    for own, other in ((women, men), (men, women)):
        for i, t in enumerate(own):
            out += [(t, own[(i + k) % len(own)]) for k in (1, 2)]
            out += [(t, other[(i + k) % len(other)]) for k in (0, 1)]
    return out
