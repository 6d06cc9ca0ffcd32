#!/usr/bin/env bash
# The file-set generator refuses a page that links a file outside the set.
# Usage: embed_refs_test.sh <quillo_embed>
set -euo pipefail
embed=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/site/js" "$work/site/css" "$work/site/sub"
touch "$work/site/js/a.js" "$work/site/css/b.css" "$work/site/sub/index.html"

failed=0
# page content | expected exit code | expected message (empty: none)
check() {
  printf '%s' "$1" >"$work/site/page.html"
  local code=0
  "$embed" --out "$work/out.cpp" --root "$work/site" 2>"$work/err" || code=$?
  if [ "$code" != "$2" ] || { [ -n "$3" ] && ! grep -qF "$3" "$work/err"; }; then
    echo "FAIL: [$1] exit $code (want $2), stderr: $(cat "$work/err")"
    failed=1
  fi
}
check '<script src="js/a.js?v=2"></script><link href="/css/b.css#x">' 0 ''
check '<a href="sub/">s</a><a href="./js/../css/b.css">c</a>' 0 ''
check '<a href="https://www.quillo.example/">w</a><a href="#">t</a><img src="data:image/png;base64,AA==">' 0 ''
check '<a href="//cdn.example/x.js">c</a><div data-src="missing.png"></div>' 0 ''
check '<script src="js/missing.js"></script>' 1 '/page.html references /js/missing.js, which is not in the file set'
check "<link rel='stylesheet' href='css/none.css'>" 1 'references /css/none.css'
check '<a href="js/">dir without index</a>' 1 'references /js/'
check '<img src="../outside.png">' 1 'references ../outside.png'
[ "$failed" = 0 ] && echo "file-set references: all cases behave"
exit $failed
