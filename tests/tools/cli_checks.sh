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

# Below the kernel's ephemeral range, so the many client sockets of tests
# running beside this one never hold it, and not bound at the moment.
port() {
  local p i
  for ((i = 0; i < 50; i++)); do
    p=$((20000 + RANDOM % 12000))
    if ! command -v ss >/dev/null || [ -z "$(ss -Hlun "sport = :$p" 2>/dev/null)" ]; then
      break
    fi
  done
  echo "$p"
}
