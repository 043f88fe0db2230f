"""Which voices the denoiser may learn from, and which it must never hear before it is judged.

The gain network is trained on voices from Debian packages only; the development set of unseen
voices (tools/bench/devset.py) speaks voices the training never sees, so that the benchmark
measures how the denoiser does on a stranger's voice rather than how well it learned its teachers.
Whole voices are held out, never single prompts, and both the trainer and the development set
read the lists below.

Festival voices (Debian's festvox-* packages, scripts/deps/voices.apt) are synthesised here with
`text2wave` and cached as 48 kHz mono float WAV files beside the speech corpus.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import corpus  # noqa: E402

# --- held out for good --------------------------------------------------------------------------

# A recorded prompt voice: Menardi's Italian telephone prompts (GSM, nothing above 4 kHz).
HELD_OUT_PROMPT_PACKAGES = frozenset({"asterisk-prompt-it-menardi-gsm"})
# Festival voices: a US English man (16 kHz diphones: nothing above 8 kHz), a Czech woman
# (wide band) and a Finnish woman (22 kHz).
HELD_OUT_FESTIVAL = frozenset({"ked_diphone", "czech_dita", "suo_fi_lj_diphone"})
# espeak-ng voice variants (added to any language).
HELD_OUT_ESPEAK_VARIANTS = frozenset({"+f3", "+m2", "+m6", "+klatt2"})

# --- Festival voices ----------------------------------------------------------------------------

# voice -> (language, package, bandwidth of its speech in Hz)
FESTIVAL_VOICES = {
    "kal_diphone": ("en", "festvox-kallpc16k", 7600.0),
    "ked_diphone": ("en", "festvox-kdlpc16k", 7600.0),
    "cmu_us_slt_arctic_hts": ("en", "festvox-us-slt-hts", 15000.0),
    "lp_diphone": ("it", "festvox-italp16k", 7600.0),
    "pc_diphone": ("it", "festvox-itapc16k", 7600.0),
    "czech_dita": ("cs", "festvox-czech-dita", 15000.0),
    "czech_krb": ("cs", "festvox-czech-krb", 15000.0),
    "czech_machac": ("cs", "festvox-czech-machac", 15000.0),
    "czech_ph": ("cs", "festvox-czech-ph", 20000.0),
    "suo_fi_lj_diphone": ("fi", "festvox-suopuhe-lj", 10500.0),
    "hy_fi_mv_diphone": ("fi", "festvox-suopuhe-mv", 10500.0),
    "upc_ca_ona_hts": ("ca", "festvox-ca-ona-hts", 7600.0),
    "msu_ru_nsh_clunits": ("ru", "festvox-ru", 7600.0),
}

# Everyday sentences per language; the training speaks the first group, the development set the
# second, so that not even the words repeat.
FESTIVAL_TEXTS = {
    "en": (("Let me share my screen so everyone can see the numbers.",
            "I think we lost you for a moment, could you say that again?",
            "The build finished an hour ago, but the tests are still running.",
            "Good morning everyone, thanks for joining on such short notice.",
            "Can you hear me now? I switched to the other microphone.",
            "We should ship the fix on Monday and watch the reports closely.",
            "My camera is off because the connection here is very slow.",
            "Seven hundred and twenty four, that is the final count.",
            "Sorry, I was on mute. Yes, the invoice went out this morning.",
            "Please send me the slides after the call, I want to check the chart.",
            "The train was late again, so I am joining from the station.",
            "Who is taking notes today? I can do it if nobody else wants to."),
           ("Has anyone seen the updated schedule for the launch next week?",
            "Just a second, the dog is barking at the delivery driver.",
            "I will follow up with the customer and report back on Friday.",
            "Thirty two percent of the orders arrived after the deadline.")),
    "it": (("Buongiorno a tutti, mi sentite bene adesso?",
            "La riunione e spostata a domani pomeriggio alle tre.",
            "Ti mando il documento appena finisco di correggerlo.",
            "Scusate il ritardo, il treno si e fermato in galleria.",
            "Possiamo rivedere i numeri del mese scorso prima di decidere?",
            "Il microfono funziona, ma la telecamera non parte.",
            "Ci vediamo lunedi mattina in ufficio verso le nove.",
            "Ho parlato con il cliente e sembra molto soddisfatto."),
           ("Qualcuno ha il collegamento per la chiamata di oggi?",
            "Aspetta un attimo, devo chiudere la finestra.")),
    "cs": (("Dobry den, slysite me dobre?",
            "Schuzka zacne za deset minut, pockejte prosim.",
            "Posli mi ten dokument jeste dnes odpoledne.",
            "Vcera jsme dokoncili prvni cast projektu.",
            "Omlouvam se, vypadl mi na chvili internet.",
            "V patek budu pracovat z domova.",
            "Cisla za minuly mesic vypadaji docela dobre.",
            "Muzete to prosim zopakovat trochu pomaleji?"),
           ("Zitra rano mam lekare, prijdu az v deset.",
            "Tabulku jsem poslal vsem v kancelari.",
            "Kdo dnes pripravi zapis ze schuzky?",
            "Na obrazovce vidim jen cernou plochu.")),
    "fi": (("Hyvaa huomenta kaikille, kuuluuko aani hyvin?",
            "Palaveri alkaa kymmenen minuutin kuluttua.",
            "Laheta minulle se tiedosto tanaan.",
            "Yhteys katkesi hetkeksi, voitko toistaa?",
            "Olen huomenna etatoissa koko paivan.",
            "Luvut nayttavat paremmilta kuin viime kuussa."),
           ("Kuka kirjoittaa tanaan muistion?",
            "Odota hetki, suljen ikkunan.",
            "Asiakas soitti ja kysyi tilauksesta.",
            "Juna oli taas myohassa tana aamuna.")),
    "ca": (("Bon dia a tothom, em sentiu be?",
            "La reunio comenca d'aqui a deu minuts.",
            "T'envio el document aquesta tarda.",
            "Perdo, s'ha tallat la connexio un moment.",
            "Dilluns treballare des de casa.",
            "Els numeros del mes passat son bastant bons."),
           ("Qui pren notes avui?",)),
    "ru": (("Добрый день, вы меня хорошо слышите?",
            "Встреча начнется через десять минут.",
            "Пришлите мне документ сегодня после обеда.",
            "Извините, у меня пропал интернет.",
            "В пятницу я буду работать из дома.",
            "Цифры за прошлый месяц выглядят неплохо."),
           ("Кто сегодня ведет протокол?",)),
}


def festival_voices(held_out: bool) -> list[str]:
    """Installed Festival voices, either those of the training or those held out."""
    return sorted(v for v in FESTIVAL_VOICES if (v in HELD_OUT_FESTIVAL) == held_out)


def festival_utterance(voice: str, text: str) -> Path:
    """The cached 48 kHz WAV of `voice` speaking `text` (synthesised on first use)."""
    lang, package, _ = FESTIVAL_VOICES[voice]
    tag = hashlib.sha1(f"{voice}\n{text}".encode()).hexdigest()[:12]
    dst = corpus.cache_dir() / "festival" / voice / f"{tag}.wav"
    if dst.is_file():
        return dst
    text2wave = shutil.which("text2wave")
    if not text2wave:
        raise RuntimeError("'text2wave' is not installed (see scripts/deps/voices.apt)")
    if not any(Path("/usr/share/festival/voices").glob(f"*/{voice}")):
        raise RuntimeError(f"Festival voice '{voice}' is missing: install {package}")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "text.txt")
        raw = os.path.join(tmp, "tts.wav")
        Path(src).write_text(text + "\n", encoding="utf-8")
        proc = subprocess.run([text2wave, "-eval", f"(voice_{voice})", src, "-o", raw],
                              capture_output=True, text=True, timeout=300)
        if proc.returncode != 0 or not os.path.isfile(raw):
            raise RuntimeError(f"text2wave {voice} failed ({package} installed?): "
                               f"{proc.stderr.strip()[-200:]}")
        x = corpus._ffmpeg_to_float(["-i", raw])
        peak = float(abs(x).max()) if x.size else 0.0
        if peak < 1e-4:
            raise RuntimeError(f"text2wave {voice} gave silence")
        corpus._atomic_write(dst, (x - x.mean()).astype("float32"))
    return dst


def festival_texts(voice: str, development: bool) -> tuple[str, ...]:
    return FESTIVAL_TEXTS[FESTIVAL_VOICES[voice][0]][1 if development else 0]
