#!/bin/sh
# Regenerates the Chinese table from the installed data packages and compares
# it with the committed one. Without the packages it is skipped (exit 77).
set -eu
source_dir=$1
out=$2
if ! command -v opencc_dict >/dev/null || [ ! -e /usr/share/unicode/Unihan_Variants.txt.bz2 ] ||
   [ ! -e /usr/share/opencc/STCharacters.ocd2 ]; then
  echo "data packages for the Chinese table are not installed"
  exit 77
fi
py=/usr/bin/python3; [ -x "$py" ] || py=python3
"$py" "$source_dir/tools/chinese/gen_tables.py" "$out"
cmp "$out" "$source_dir/src/output/chinese_tables.h"
