#!/usr/bin/env bash
# Runs a representative part of the end-to-end tests once under valgrind
# memcheck: the handshake, transfers (urgent data, every write size, sixteen
# channels on one session), every close path and the session faults. Fails on
# any memory error or leak.
# Usage: scripts/valgrind.sh [extra gtest filter patterns, ':'-separated]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZORV_VALGRIND_BUILD_DIR:-build/default}"
scripts/deps.sh
command -v valgrind >/dev/null || {
  echo "valgrind: not installed" >&2
  exit 1
}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target zorv_e2e_tests
filter="HandshakeTest.*:TransferTest.UrgentData*:TransferTest.WritesOfEverySize*"
filter+=":TransferTest.SixteenChannels*:CloseTest.*:Faults/SessionFaultTest.*"
[ -n "${1:-}" ] && filter+=":$1"
exec valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --error-exitcode=1 --suppressions=scripts/valgrind.supp \
  "$build/tests/e2e/zorv_e2e_tests" --gtest_filter="$filter"
