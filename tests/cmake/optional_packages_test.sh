#!/usr/bin/env bash
# The libraries configure and build on a machine without what only zorvcat
# and the benchmarks need (CLI11, OpenSSL, Google Benchmark): those are found
# missing here on purpose, and each part they would build is skipped with one
# line that names the Debian packages to install.
# Usage: optional_packages_test.sh SOURCE_DIR CMAKE GENERATOR
set -euo pipefail
src="$1" cmake="$2" generator="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! "$cmake" -S "$src" -B "$work" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "configure stops without the optional packages"
  exit 1
fi

status=0
expect_once() {
  local count
  count=$(grep -cxF -- "-- $1" "$work/configure.log" || true)
  if [ "$count" -ne 1 ]; then
    echo "expected once, found $count times: $1"
    status=1
  fi
}
expect_once "zorvcat skipped: install libcli11-dev libssl-dev"
expect_once "zorv-bench skipped: install libbenchmark-dev"
if [ "$status" -ne 0 ]; then
  cat "$work/configure.log"
  exit 1
fi

"$cmake" --build "$work" --target ZORVAPIs PELUAPIs -j 2 >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  echo "the libraries do not build without the optional packages"
  exit 1
}
echo "libraries built; zorvcat and zorv-bench skipped with their Debian packages named"
