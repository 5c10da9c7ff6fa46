#!/bin/bash
# Every public header compiles on its own as strict C99 (gcc and clang) and as C++.
#   headers_test.sh INCLUDE_DIR
set -uo pipefail
inc=$(cd "$1" && pwd)
compilers=()
for c in gcc clang; do command -v $c >/dev/null && compilers+=("$c -x c -std=c99 -pedantic-errors -Wall -Wextra -Werror"); done
for c in g++ clang++; do command -v $c >/dev/null && compilers+=("$c -x c++ -std=c++17 -pedantic-errors -Wall -Wextra -Werror"); done
command -v clang >/dev/null || echo "clang not found: checked with gcc only"
failed=0
for h in "$inc"/*.h; do
    for c in "${compilers[@]}"; do
        if ! printf '#include "%s"\ntypedef int header_test_unit;\n' "$(basename "$h")" | $c -I"$inc" -fsyntax-only - 2>"${TMPDIR:-/tmp}/hdr.$$"; then
            echo "FAIL: $(basename "$h") with ${c%% *}"; cat "${TMPDIR:-/tmp}/hdr.$$"; failed=1
        fi
    done
done
rm -f "${TMPDIR:-/tmp}/hdr.$$"
[ $failed = 0 ] && echo "headers: ${#compilers[@]} compilers, all clean"
exit $failed
