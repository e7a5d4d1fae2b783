#!/usr/bin/env bash
# Integrity soak: transfers over the simulated link with loss, duplication,
# reordering, jitter and bandwidth caps, in session modes 2 and 0, several
# channels at once, every stream compared by SHA-256.
#   scripts/soak.sh            the short run that CTest makes (about 30 s)
#   scripts/soak.sh --long     random cases until at least 1 GiB is verified
#                              (several minutes; not part of CI)
# Further arguments go to zorv_soak: --seed S, --bytes N (long run total),
# --jobs J (cases at once). A failing case prints its seed.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="--short"
if [ "${1:-}" = "--long" ] || [ "${1:-}" = "--short" ]; then
  mode="$1"
  shift
fi
build="${ZORV_SOAK_BUILD_DIR:-build/default}"
scripts/deps.sh
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target zorv_soak
exec "$build/tests/soak/zorv_soak" "$mode" "$@"
