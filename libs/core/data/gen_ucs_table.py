#!/usr/bin/env python3
"""Builds ucs_table.txt from the published UCS 8.2.1 list (English and Simplified Chinese JSON).

    python3 gen_ucs_table.py EN_JSON ZH_JSON [OUT]      (OUT defaults to ucs_table.txt here)
    python3 gen_ucs_table.py --check EN_JSON ZH_JSON    (exit 1 when ucs_table.txt is stale)

One line per CatID, LF-terminated:
    CatID|Category|SubCategory|English synonyms|Chinese category|Chinese subcategory|Chinese synonyms

Our table departs from the published list where the classifier and the category tree need it:
  * lines grouped by Category (alphabetical), SubCategory alphabetical inside a Category, except
    that DESIGNED has RHYTHMIC right after RUMBLE and TRAINS has DIESEL right after DOOR;
  * one Chinese category per Category (that of its first line), except BOATInt, GUNHndl and WHSH;
  * the three GENERAL lines carry the Chinese subcategory "通用", and no other line does;
  * empty synonym entries are dropped, and no field may be empty or hold a separator.
"""

import json
import os
import sys

# (category, first, second): `second` is moved to just after `first`, against the alphabet.
ORDER_EXCEPTIONS = [("DESIGNED", "RUMBLE", "RHYTHMIC"), ("TRAINS", "DOOR", "DIESEL")]
# Lines whose Chinese category differs from the rest of their Category.
CN_CATEGORY_EXCEPTIONS = {"BOATInt": "小船", "GUNHndl": "枪支", "WHSH": "呼呼声"}
GENERAL_CN = "通用"
EXPECTED_LINES = 752
EXPECTED_CATEGORIES = 82


def fail(msg):
    sys.exit(f"gen_ucs_table: {msg}")


def clean_list(items, what, cat_id):
    out = [s.strip() for s in items if s.strip()]
    if not out:
        fail(f"{cat_id}: no {what}")
    for s in out:
        if "|" in s or "," in s or "\n" in s:
            fail(f"{cat_id}: separator inside {what} entry {s!r}")
    return ",".join(out)


def field(text, what, cat_id):
    text = text.strip()
    if not text or "|" in text or "\n" in text:
        fail(f"{cat_id}: bad {what} {text!r}")
    return text


def order_key(row):
    return (row["Category"], row["SubCategory"])


def ordered(rows):
    rows = sorted(rows, key=order_key)
    for category, first, second in ORDER_EXCEPTIONS:
        pos = {(r["Category"], r["SubCategory"]): i for i, r in enumerate(rows)}
        if (category, first) not in pos or (category, second) not in pos:
            fail(f"{category}: missing {first} or {second}")
        moved = rows.pop(pos[(category, second)])
        rows.insert(rows.index(next(r for r in rows if order_key(r) == (category, first))) + 1, moved)
    return rows


def build(en_rows, zh_rows):
    zh = {r["CatID"]: r for r in zh_rows}
    if len(zh) != len(zh_rows) or set(zh) != {r["CatID"] for r in en_rows}:
        fail("the English and Chinese lists do not hold the same CatIDs")
    if len({r["CatID"].upper() for r in en_rows}) != len(en_rows):
        fail("CatIDs are not unique when upper-cased")

    rows = ordered(en_rows)
    category_cn = {}
    lines = []
    for r in rows:
        cat_id = field(r["CatID"], "CatID", r["CatID"])
        if not cat_id.isascii() or not cat_id.isalnum() or not 2 <= len(cat_id) <= 11:
            fail(f"{cat_id}: CatID must be 2 to 11 ASCII letters and digits")
        category = field(r["Category"], "Category", cat_id)
        sub = field(r["SubCategory"], "SubCategory", cat_id)
        z = zh[cat_id]
        cn_cat = category_cn.setdefault(category, field(z["Category"], "Chinese category", cat_id))
        cn_cat = CN_CATEGORY_EXCEPTIONS.get(cat_id, cn_cat)
        cn_sub = GENERAL_CN if sub == "GENERAL" else field(z["SubCategory"], "Chinese subcategory", cat_id)
        if sub != "GENERAL" and cn_sub == GENERAL_CN:
            fail(f"{cat_id}: {GENERAL_CN} is kept for the GENERAL lines")
        en_syn = clean_list(r["Synonyms"], "English synonym", cat_id)
        zh_syn = clean_list(z["Synonyms"], "Chinese synonym", cat_id)
        lines.append("|".join([cat_id, category, sub, en_syn, cn_cat, cn_sub, zh_syn]) + "\n")

    if len(lines) != EXPECTED_LINES or len(category_cn) != EXPECTED_CATEGORIES:
        fail(f"{len(lines)} lines in {len(category_cn)} categories")
    return "".join(lines)


def main(argv):
    check = argv[:1] == ["--check"]
    if check:
        argv = argv[1:]
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    with open(argv[0], encoding="utf-8") as f:
        en_rows = json.load(f)
    with open(argv[1], encoding="utf-8") as f:
        zh_rows = json.load(f)
    text = build(en_rows, zh_rows).encode("utf-8")
    out = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "ucs_table.txt")
    if check:
        with open(out, "rb") as f:
            if f.read() != text:
                fail(f"{out} differs from the generated table")
        print(f"{out}: up to date ({len(text)} bytes)")
        return
    with open(out, "wb") as f:
        f.write(text)
    print(f"{out}: {len(text)} bytes")


if __name__ == "__main__":
    main(sys.argv[1:])
