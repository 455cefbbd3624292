#!/usr/bin/python3
"""mail/mimetables.py OUTPUT - write the tables the mail reader decodes with, as C++ source.

Run by the build (CMake) with Debian's /usr/bin/python3 and python3-icu. Every table comes
from a maintained source, not from a hand-typed list:
  - the ASCII form of each character (TRANSCP, TRANSAT, TRANSTEXT): ICU's transliterators,
    one per script (Russian-Latin/BGN, Greek-Latin/UNGEGN, de-ASCII, then Any-Latin and
    Latin-ASCII), with the compatibility form (NFKC) where those leave a character as it is,
    and a currency's ISO code from ICU's locale data (CLDR) for a sign such as the euro's;
  - the single-byte charsets (CSHIGH) and their names (CSNAMES): Python's codecs and the
    aliases of its encodings package;
  - the named character references of HTML (HTMLNAMES): Python's html.entities (HTML 4.01).
Only characters whose ASCII form differs from themselves are listed; a character that is not
listed has no ASCII form and is dropped.
"""
import codecs
import encodings
import encodings.aliases
import html.entities
import sys
import unicodedata

try:
    import icu
except ImportError:
    sys.exit("mail/mimetables.py: python3-icu is missing (apt-get install python3-icu)")

# Blocks whose characters have a fair ASCII form one by one: the Latin, Greek, Cyrillic,
# Armenian and Georgian letters, punctuation, currency and letter-like signs, number forms,
# arrows, enclosed and full-width forms. Scripts written in syllables or ideographs (Han,
# Hangul, the Indic scripts) have none one character at a time and are left out.
BLOCKS = [
    (0x00A0, 0x036F),   # Latin-1 Supplement, Latin Extended-A and -B, IPA, modifiers
    (0x0370, 0x03FF),   # Greek
    (0x0400, 0x052F),   # Cyrillic and its supplement
    (0x0530, 0x058F),   # Armenian
    (0x10A0, 0x10FF),   # Georgian
    (0x1D00, 0x1DBF),   # phonetic extensions
    (0x1E00, 0x1FFF),   # Latin Extended Additional, Greek Extended
    (0x2000, 0x22FF),   # punctuation, super- and subscripts, currency, letter-like,
                        # number forms, arrows, mathematical operators
    (0x2400, 0x24FF),   # control pictures, enclosed alphanumerics
    (0x2C60, 0x2C7F),   # Latin Extended-C
    (0x2DE0, 0x2E7F),   # Cyrillic Extended-A, supplemental punctuation
    (0x3000, 0x303F),   # CJK punctuation (the ideographic space and full stop)
    (0xA640, 0xA69F),   # Cyrillic Extended-B
    (0xA720, 0xA7FF),   # Latin Extended-D
    (0xAB30, 0xAB6F),   # Latin Extended-E
    (0xFB00, 0xFB4F),   # ligatures
    (0xFE10, 0xFE6F),   # vertical, small and compatibility forms
    (0xFF00, 0xFFEF),   # full-width and half-width forms
]

# the transliterator of a script, and a neutral letter of that script on either side, so
# that a rule that depends on its neighbours gives the form it has inside a word
# ("е" is "e" there, "ye" only at the start; "Ä" before a small letter is "Ae")
SCRIPTS = {
    "Cyrl": ("Russian-Latin/BGN; Any-Latin; Latin-ASCII", "\u0431", "\u0430"),
    "Grek": ("Greek-Latin/UNGEGN; Any-Latin; Latin-ASCII", "\u03b2", "\u03b1"),
    "Latn": ("Any-Latin; de-ASCII; Latin-ASCII", "b", "a"),
}
OTHER = ("Any-Latin; de-ASCII; Latin-ASCII", "", "")

# Where every source above leaves a sign that a reader of a page still needs: the micro
# sign's compatibility form is the Greek letter, which would read as an "m" (5 us, not 5 ms).
OVERRIDE = {0x00B5: "u"}

# single-byte charsets besides ASCII, by the name of their Python codec
SINGLE = ["latin_1", "iso8859_2", "iso8859_3", "iso8859_4", "iso8859_5", "iso8859_6",
          "iso8859_7", "iso8859_8", "iso8859_9", "iso8859_10", "iso8859_11", "iso8859_13",
          "iso8859_14", "iso8859_15", "iso8859_16", "cp1250", "cp1251", "cp1252", "cp1253",
          "cp1254", "cp1255", "cp1256", "cp1257", "cp1258", "koi8_r", "koi8_u", "cp866",
          "cp437", "cp850", "mac_roman"]
# the other charsets the reader knows, with their codes in mail/charset.h
SPECIAL = {
    "ascii": 3, "utf_8": 2,
    # two bytes to a character: the characters have no ASCII form, their bytes are skipped
    "gb2312": 4, "gbk": 4, "cp936": 4, "big5": 4, "big5hkscs": 4, "cp950": 4, "euc_kr": 4,
    "cp949": 4, "johab": 4,
    "euc_jp": 5, "euc_jis_2004": 5, "euc_jisx0213": 5,
    "shift_jis": 6, "cp932": 6, "shift_jis_2004": 6, "shift_jisx0213": 6,
    "gb18030": 7,
    "iso2022_jp": 8, "iso2022_jp_1": 8, "iso2022_jp_2": 8, "iso2022_jp_2004": 8,
    "iso2022_jp_3": 8, "iso2022_jp_ext": 8, "iso2022_kr": 8,
}
CSSINGLE = 16          # the code of the first single-byte charset (mail/charset.h)


def ascii_form(text):
    """text if it is printable ASCII, else None"""
    if text and all(0x20 <= ord(c) <= 0x7E for c in text):
        return text
    return None


def transliterator(ident, cache={}):
    if ident not in cache:
        cache[ident] = icu.Transliterator.createInstance(ident)
    return cache[ident]


def in_context(cp):
    """the ASCII form ICU gives the character inside a word of its script, or None"""
    script = icu.Script.getScript(cp).getShortName()
    ident, before, after = SCRIPTS.get(script, OTHER)
    t = transliterator(ident)
    c = chr(cp)
    if before:
        whole = t.transliterate(before + c + after)
        head, tail = t.transliterate(before), t.transliterate(after)
        if whole.startswith(head) and whole.endswith(tail) and len(whole) >= len(head) + len(tail):
            got = whole[len(head):len(whole) - len(tail)]
            if ascii_form(got):
                return got
    return ascii_form(t.transliterate(c))


def currency_codes():
    """the ISO code of each currency sign that stands for exactly one currency in English"""
    found = {}
    for width in (icu.UNumberUnitWidth.SHORT, icu.UNumberUnitWidth.NARROW):
        signs = {}
        for unit in icu.MeasureUnit.getAvailable("currency"):
            code = unit.getSubtype()
            f = icu.NumberFormatter.withLocale(icu.Locale("en")).unit(icu.CurrencyUnit(code)).unitWidth(width)
            sign = "".join(c for c in f.formatInt(1) if not (c.isdigit() or c in ".,\u00a0 "))
            if len(sign) == 1 and ord(sign) > 0x7F:
                signs.setdefault(sign, set()).add(code)
        for sign, codes in signs.items():
            if len(codes) == 1 and sign not in found:
                found[sign] = codes.pop()
    return found


def translit_table():
    currency = currency_codes()
    table = {}
    for lo, hi in BLOCKS:
        for cp in range(lo, hi + 1):
            c = chr(cp)
            cat = unicodedata.category(c)
            if cat in ("Cn", "Cs", "Co", "Cc", "Cf", "Mn", "Me", "Mc"):
                continue        # unassigned, controls, invisible formats, combining marks
            got = OVERRIDE.get(cp) or in_context(cp)
            if got is None:
                # the compatibility form, each of its characters by itself ("\u2103" is "C")
                folded = unicodedata.normalize("NFKC", c)
                if folded != c:
                    got = ascii_form("".join(f if ascii_form(f) else (in_context(ord(f)) or "")
                                             for f in folded))
            if got is None and c in currency:
                got = currency[c]
            if got is not None and got != c:
                table[cp] = got
    return table


def charset_names():
    names = {}
    codes = {name: code for name, code in SPECIAL.items()}
    for i, name in enumerate(SINGLE):
        codes[name] = CSSINGLE + i
    for name, code in codes.items():
        names[name] = code
    for alias, name in encodings.aliases.aliases.items():
        if name in codes:
            names[alias] = codes[name]
    return dict(sorted(names.items()))


def high_half(name):
    row = []
    for b in range(0x80, 0x100):
        try:
            c = bytes([b]).decode(name)
            row.append(ord(c) if len(c) == 1 else 0)
        except UnicodeDecodeError:
            row.append(0)   # no character: dropped
    return row


def c_string(text):
    return '"' + "".join(c if c not in '"\\?' else "\\" + c for c in text) + '"'


def main():
    out = sys.argv[1]
    table = translit_table()
    lines = ["// Generated by mail/mimetables.py from ICU's transliterators and locale data and",
             "// Python's codecs and html.entities; do not edit.",
             '#include "mail/tables.h"', ""]
    cps = sorted(table)
    pool, at = "", []
    for cp in cps:
        at.append(len(pool))
        pool += table[cp]
    at.append(len(pool))
    lines.append(f"const int TRANSCOUNT = {len(cps)};")
    lines.append("const uint16_t TRANSCP[] = {")
    for i in range(0, len(cps), 12):
        lines.append("    " + ", ".join(f"0x{cp:04X}" for cp in cps[i:i + 12]) + ",")
    lines.append("};")
    lines.append("const uint16_t TRANSAT[] = {")
    for i in range(0, len(at), 12):
        lines.append("    " + ", ".join(str(a) for a in at[i:i + 12]) + ",")
    lines.append("};")
    lines.append("const char TRANSTEXT[] =")
    for i in range(0, len(pool), 64):
        lines.append("    " + c_string(pool[i:i + 64]))
    lines.append("    ;")
    lines.append("")
    lines.append(f"const int CSTABLES = {len(SINGLE)};")
    lines.append(f"const uint8_t CSWINDOWS1252 = {CSSINGLE + SINGLE.index('cp1252')};")
    lines.append("const uint16_t CSHIGH[][128] = {")
    for name in SINGLE:
        row = high_half(name)
        lines.append(f"    {{ // {name}")
        for i in range(0, 128, 12):
            lines.append("        " + ", ".join(f"0x{v:04X}" for v in row[i:i + 12]) + ",")
        lines.append("    },")
    lines.append("};")
    names = charset_names()
    lines.append(f"const int CSNAMECOUNT = {len(names)};")
    lines.append("const mimecsname CSNAMES[] = {")
    for name, code in names.items():
        lines.append(f"    {{{c_string(name)}, {code}}},")
    lines.append("};")
    lines.append("")
    ents = dict(html.entities.name2codepoint)
    ents["apos"] = 0x27      # XHTML's, which HTML 4.01 lacks and mail often has
    ents = sorted(ents.items())
    lines.append(f"const int HTMLNAMECOUNT = {len(ents)};")
    lines.append("const mimehtmlname HTMLNAMES[] = {")
    for name, cp in ents:
        lines.append(f"    {{{c_string(name)}, 0x{cp:04X}}},")
    lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"mail/mimetables.py: {len(cps)} characters ({len(pool)} bytes of text), "
          f"{len(SINGLE)} single-byte charsets, {len(names)} charset names, {len(ents)} HTML names")


if __name__ == "__main__":
    main()
