#!/usr/bin/env python3
"""Builds the translation tables under libs/core/data from the word lists in this folder.

Sources (UTF-8, "#" starts a comment line, fields separated by a TAB):
  en_zh_*.tsv          English key, Chinese value. A key ending in "+" also adds its plain
                       "s" form, "+es" adds the "es" form, "+ies" turns a final "y" into "ies";
                       on a phrase the ending applies to its last word. The plural shares
                       the value.
  en_zh_late.tsv       Multi-word keys written after the sorted body, as their own sorted run.
  zh_en_primary.tsv    Chinese, English: the primary query table, kept in file order.
  zh_en_secondary_extra.tsv
                       Chinese, English records of the secondary table that are not
                       reversals of dictionary pairs.
  zh_en_secondary_skip.tsv
                       Chinese texts, one a line, never taken into the secondary table as
                       reversals.

The secondary table is the extra records plus reversals of one-word dictionary pairs whose
value is two to four CJK ideographs the primary table does not already hold, sorted by code
point. Run with no arguments to rewrite the tables; --check only reports the figures.
"""
import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.dirname(HERE)
CJK = re.compile(r"^[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]+$")
# The secondary table's first and last records; no reversal may sort among them.
SECONDARY_HEAD = [("一组", "set"), ("上方", "above"), ("下方", "below"), ("下机", "deboarding")]
SECONDARY_TAIL = [("黑豹", "panther"), ("鼓掌", "applaud"), ("鼻息声", "snort"), ("龙卷风", "twister")]


def rows(path):
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = [x.strip() for x in line.split("\t") if x.strip()]
            if len(fields) < 2:
                sys.exit(f"{path}:{n}: needs two TAB-separated fields: {line!r}")
            yield n, fields[0], fields[1]


def expand(key):
    for ending, plural in (("+ies", None), ("+es", "es"), ("+", "s")):
        if key.endswith(ending):
            base = key[: -len(ending)]
            if plural is None:
                if not base.endswith("y"):
                    sys.exit(f"+ies on a key without final y: {key}")
                return base, [base[:-1] + "ies"]
            return base, [base + plural]
    return key, []


DUPLICATES = []


def load_en_zh(paths):
    pairs = {}
    origin = {}
    for path in paths:
        for n, key, value in rows(path):
            base, plurals = expand(key)
            for k in [base] + plurals:
                if k != k.lower() or "  " in k or k != k.strip():
                    sys.exit(f"{path}:{n}: key must be lower case with single spaces: {k!r}")
                if '"' in k + value or "\\" in k + value:
                    sys.exit(f"{path}:{n}: no quotation mark or backslash allowed")
                if k in pairs:
                    DUPLICATES.append(f"{path}:{n}: key {k!r} already given at {origin[k]}")
                    continue
                pairs[k] = value
                origin[k] = f"{os.path.basename(path)}:{n}"
    return pairs


def main():
    check_only = "--check" in sys.argv
    body_files = sorted(p for p in glob.glob(os.path.join(HERE, "en_zh_*.tsv"))
                        if not p.endswith("en_zh_late.tsv"))
    body = load_en_zh(body_files)
    late = load_en_zh([os.path.join(HERE, "en_zh_late.tsv")])
    if DUPLICATES:
        sys.exit("\n".join(DUPLICATES))
    for k in late:
        if k in body:
            sys.exit(f"late key {k!r} is also in the body")
        if " " not in k:
            sys.exit(f"late key {k!r} must have several words")
    body_keys = sorted(body, key=lambda s: s.encode())
    late_keys = sorted(late, key=lambda s: s.encode())
    ordered = [(k, body[k]) for k in body_keys] + [(k, late[k]) for k in late_keys]
    en_zh = dict(ordered)

    primary = [(zh, en) for _, zh, en in rows(os.path.join(HERE, "zh_en_primary.tsv"))]
    primary_zh = {zh for zh, _ in primary}
    extra = [(zh, en) for _, zh, en in rows(os.path.join(HERE, "zh_en_secondary_extra.tsv"))]
    with open(os.path.join(HERE, "zh_en_secondary_skip.tsv"), encoding="utf-8") as f:
        skip = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    head, tail = [zh for zh, _ in SECONDARY_HEAD], [zh for zh, _ in SECONDARY_TAIL]

    # Reversals: for each Chinese value, the plainest English key that gives it.
    by_zh = {}
    for k, v in ordered:
        if not re.fullmatch(r"[a-z]+", k) or not CJK.match(v) or not 2 <= len(v) <= 4:
            continue
        if v in primary_zh or v in skip:
            continue
        is_plural = k.endswith("s") and k[:-1] in en_zh
        rank = (is_plural, len(k), k)
        if v not in by_zh or rank < by_zh[v][0]:
            by_zh[v] = (rank, k)
    secondary = {zh: en for zh, en in extra}
    for zh, (_, en) in by_zh.items():
        if zh in secondary:
            continue
        if zh < head[-1] and zh not in head or zh > tail[0] and zh not in tail:
            continue
        secondary[zh] = en
    secondary = sorted(secondary.items())
    if secondary[:4] != SECONDARY_HEAD or secondary[-4:] != SECONDARY_TAIL:
        sys.exit(f"secondary ends drifted: {secondary[:4]} ... {secondary[-4:]}")

    report(ordered, len(body_keys), primary, secondary, en_zh)
    if check_only:
        return

    with open(os.path.join(DATA, "en_zh_json.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("{\n")
        f.write(",\n".join(f' "{k}": "{v}"' for k, v in ordered))
        f.write("\n}\n")
    for name, table in (("zh_en_primary.txt", primary), ("zh_en_secondary.txt", secondary)):
        with open(os.path.join(DATA, name), "w", encoding="utf-8", newline="\n") as f:
            for zh, en in table:
                f.write(f"{zh}\t{en}\n")


def report(ordered, body_len, primary, secondary, en_zh):
    words = [len(k.split(" ")) for k, _ in ordered]
    size = 2 + 1 + sum(len(f' "{k}": "{v}"'.encode()) for k, v in ordered) + 2 * (len(ordered) - 1) + 2
    s_forms = sum(1 for k in en_zh if k + "s" in en_zh)
    slash = sum(1 for _, v in ordered if "/" in v)
    zh_len = {}
    for zh, _ in primary:
        zh_len[len(zh)] = zh_len.get(len(zh), 0) + 1
    en_words = {}
    for _, en in primary:
        en_words[len(en.split())] = en_words.get(len(en.split()), 0) + 1
    dup = len(primary) - len({zh for zh, _ in primary})
    sec_len = {}
    for zh, _ in secondary:
        sec_len[len(zh)] = sec_len.get(len(zh), 0) + 1
    rev = sum(1 for zh, en in secondary if en_zh.get(en) == zh)
    print(f"EN_ZH: {len(ordered)} pairs (4493), {size} bytes (101063)")
    print(f"  words 1/2/3: {words.count(1)}/{words.count(2)}/{words.count(3)} (4178/288/27)")
    print(f"  runs: {body_len} + {len(ordered) - body_len} (4450 + 43); s forms {s_forms} (1743); slash values {slash} (61)")
    print(f"PRIMARY: {len(primary)} (1254); zh lengths {dict(sorted(zh_len.items()))} (1:257 2:868 3:111 4:16 5:2)")
    print(f"  en words {dict(sorted(en_words.items()))} (1:1225 2:27 3:2); repeated zh {dup} (11)")
    print(f"SECONDARY: {len(secondary)} (918); zh lengths {dict(sorted(sec_len.items()))} (2:678 3:170 4:70); reversals {rev} (896)")


if __name__ == "__main__":
    main()
