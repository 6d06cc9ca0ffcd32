#!/usr/bin/env python3
"""Generates src/output/chinese_tables.h, the one-to-one Simplified/Traditional
character tables, from Debian's data packages:

  opencc, libopencc-data  OpenCC's character lists (STCharacters, TSCharacters and
                          the Taiwan, Hong Kong and Japanese variant lists), read
                          with opencc_dict
  unicode-data            Unihan_Variants (kSimplifiedVariant)

Usage: tools/chinese/gen_tables.py [OUTPUT]   (default: src/output/chinese_tables.h)

The same inputs always give the same output, so the committed table can be
checked by running this again and comparing.
"""

import bz2
import os
import subprocess
import sys
import tempfile
from collections import Counter

OPENCC_DIR = "/usr/share/opencc"
UNIHAN_VARIANTS = "/usr/share/unicode/Unihan_Variants.txt.bz2"

# Both tables keep to the unified ideographs of the original block.
LOW, HIGH = 0x4E00, 0x9FA5

# Where the sources offer several counterparts, the product's choice.
SIMP_TO_TRAD_CHOICES = {
    "里": "裡", "谷": "穀", "历": "曆", "冲": "沖", "复": "複", "姜": "薑", "签": "簽",
    "万": "萬", "与": "與", "丑": "醜", "发": "發", "后": "後", "干": "幹", "余": "餘",
    "斗": "鬥", "云": "雲", "当": "當", "团": "團",
}
# Simplified characters that are also in everyday Traditional use stay as they are.
SIMP_KEPT = "台面只系松制准征舍周表才克蒙"

TRAD_TO_SIMP_CHOICES = {
    "發": "发", "髮": "发", "後": "后", "乾": "干", "幹": "干", "臺": "台", "麵": "面",
    "隻": "只", "係": "系", "鬆": "松", "曆": "历", "歷": "历", "復": "复", "複": "复",
    "製": "制", "準": "准", "徵": "征", "彙": "汇", "籤": "签", "醜": "丑",
}
# Traditional characters whose simplification depends on the sense stay as they are.
TRAD_KEPT = "覆纔"


def in_block(ch):
    return len(ch) == 1 and LOW <= ord(ch) <= HIGH


def read_opencc(name, workdir):
    out = os.path.join(workdir, name + ".txt")
    subprocess.run(["opencc_dict", "-i", os.path.join(OPENCC_DIR, name + ".ocd2"), "-o", out,
                    "-f", "ocd2", "-t", "text"], check=True, stdout=subprocess.DEVNULL)
    table = {}
    with open(out, encoding="utf-8") as f:
        for line in f:
            key, values = line.rstrip("\n").split("\t")
            table[key] = values.split(" ")
    return table


def read_unihan_simplified():
    result = {}
    with bz2.open(UNIHAN_VARIANTS, "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cp, field, value = line.rstrip("\n").split("\t")
            if field != "kSimplifiedVariant":
                continue
            result[chr(int(cp[2:], 16))] = [chr(int(v[2:].split("<")[0], 16)) for v in value.split()]
    return result


def build():
    with tempfile.TemporaryDirectory() as workdir:
        st = read_opencc("STCharacters", workdir)
        ts = read_opencc("TSCharacters", workdir)
        variants = [read_opencc(n, workdir) for n in ("TWVariants", "HKVariants", "JPVariants")]
    unihan = read_unihan_simplified()

    # Simplified -> Traditional: the first counterpart OpenCC lists.
    s2t = {}
    for s, ts_list in st.items():
        if in_block(s) and in_block(ts_list[0]) and ts_list[0] != s:
            s2t[s] = ts_list[0]
    s2t.update(SIMP_TO_TRAD_CHOICES)
    for s in SIMP_KEPT:
        s2t.pop(s, None)

    # Traditional -> Simplified: OpenCC's list, then every other Traditional
    # counterpart of a Simplified character, Unihan's simplified variants, and
    # the regional variant forms of a Traditional character.
    t2s = {}
    for t, s_list in ts.items():
        if in_block(t) and in_block(s_list[0]) and s_list[0] != t:
            t2s[t] = s_list[0]
    for s, t_list in st.items():
        if not in_block(s):
            continue
        for t in t_list:
            if in_block(t) and t != s and t not in t2s and t not in st:
                t2s[t] = s
    for t, s_list in sorted(unihan.items()):
        if not in_block(t) or t in t2s or t in st:
            continue
        for s in s_list:
            if in_block(s) and s != t:
                t2s[t] = s
                break
    for table in variants:
        for t, forms in table.items():
            if not in_block(t):
                continue
            s = t2s.get(t, t)
            for v in forms:
                if in_block(v) and v != s and v not in t2s and v not in st:
                    t2s[v] = s
    t2s.update(TRAD_TO_SIMP_CHOICES)
    for t in TRAD_KEPT:
        t2s.pop(t, None)
    return s2t, t2s


def check(s2t, t2s):
    for name, table in (("SimpToTrad", s2t), ("TradToSimp", t2s)):
        for k, v in table.items():
            assert in_block(k) and in_block(v), (name, k, v)
            assert k != v, (name, k)
    for k, v in SIMP_TO_TRAD_CHOICES.items():
        assert s2t[k] == v, k
    for k in SIMP_KEPT:
        assert k not in s2t, k
    for k, v in TRAD_TO_SIMP_CHOICES.items():
        assert t2s[k] == v, k
    for k in TRAD_KEPT:
        assert k not in t2s, k


def emit_array(name, values):
    lines = [f"inline constexpr std::array<int32_t, {len(values)}> {name}{{"]
    for i in range(0, len(values), 12):
        lines.append("    " + " ".join(f"0x{v:04X}," for v in values[i:i + 12]))
    lines.append("};")
    return "\n".join(lines)


def render(s2t, t2s):
    parts = [
        "// Generated by tools/chinese/gen_tables.py from Debian's libopencc-data and",
        "// unicode-data. Do not edit; run the script again.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstdint>",
        "",
        "namespace quillo::chinese {",
        "",
    ]
    for name, table in (("SimpToTrad", s2t), ("TradToSimp", t2s)):
        keys = sorted(table, key=ord)
        parts.append(emit_array(name + "_SORTED", [ord(k) for k in keys]))
        parts.append("")
        parts.append(emit_array(name + "_MAPPED", [ord(table[k]) for k in keys]))
        parts.append("")
    parts.append("}  // namespace quillo::chinese")
    return "\n".join(parts) + "\n"


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "output", "chinese_tables.h")
    s2t, t2s = build()
    check(s2t, t2s)
    with open(out, "w", encoding="utf-8") as f:
        f.write(render(s2t, t2s))
    many_t = sum(1 for n in Counter(s2t.values()).values() if n > 1)
    many_s = sum(1 for n in Counter(t2s.values()).values() if n > 1)
    round_trip = sum(1 for s, t in s2t.items() if t2s.get(t, t) != s)
    print(f"SimpToTrad: {len(s2t)} entries, U+{ord(min(s2t, key=ord)):04X}..U+{ord(max(s2t, key=ord)):04X}, "
          f"{many_t} Traditional characters with two or more sources", file=sys.stderr)
    print(f"TradToSimp: {len(t2s)} entries, U+{ord(min(t2s, key=ord)):04X}..U+{ord(max(t2s, key=ord)):04X}, "
          f"{many_s} Simplified characters with two or more sources", file=sys.stderr)
    print(f"Simplified -> Traditional -> Simplified differs for {round_trip} entries", file=sys.stderr)


if __name__ == "__main__":
    main()
