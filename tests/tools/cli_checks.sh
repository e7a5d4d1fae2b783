# shellcheck shell=bash
# What the zorvcat scripts share, sourced: a check that counts failures, and
# a random port for a listener on 127.0.0.1.
failures=0

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected $2, got $3"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

port() { echo $((20000 + RANDOM % 40000)); }
