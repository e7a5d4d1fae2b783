#!/usr/bin/env bash
# A test run that finds no tests must fail, never pass as a green run that
# tested nothing: every test preset says so ("noTestsAction": "error"), and
# every ctest call in the scripts goes through a preset or says
# --no-tests=error.
# Usage: presets_test.sh SOURCE_DIR CTEST
set -euo pipefail
src="$1" ctest="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# The presets alone, in a folder with no build: each one finds no tests.
cp "$src/CMakePresets.json" "$work/"
presets=$(cd "$work" && "$ctest" --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p')
[ -n "$presets" ] || { echo "no test presets listed"; exit 1; }
for preset in $presets; do
  if (cd "$work" && "$ctest" --preset "$preset" >"$work/out" 2>&1); then
    echo "test preset $preset passes with no tests:"
    cat "$work/out"
    status=1
  else
    echo "test preset $preset fails with no tests: OK"
  fi
done

# Direct ctest calls in the scripts.
while IFS= read -r line; do
  case "$line" in
    *--preset* | *--no-tests=error*) ;;
    *) echo "ctest call without a preset or --no-tests=error: $line"; status=1 ;;
  esac
done < <(grep -rnE '(^|[;&|(`[:space:]])ctest([[:space:]]|$)' "$src/scripts" "$src/.ci" "$src/tests" \
  --include='*.sh' --include=run | grep -vE ':[0-9]+:[[:space:]]*#' || true)
exit "$status"
