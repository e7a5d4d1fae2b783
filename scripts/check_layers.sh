#!/usr/bin/env bash
# Fails when a file of the channel library includes from a folder above its
# own layer. Layers, bottom first:
#   platform, session   the operating system and the session library
#   state               channel record and table, memory, trace, locks
#   protocol            wire codec, segment queues, receive worker
#   transmit            send worker, rate adaptation
#   core                the exported calls
# A folder that is not listed here fails too, so a new one gets its place.
# Usage: scripts/check_layers.sh [SOURCE_ROOT]   (default: this repository)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

rank() {
  case "$1" in
    platform | session) echo 0 ;;
    state) echo 1 ;;
    protocol) echo 2 ;;
    transmit) echo 3 ;;
    core) echo 4 ;;
    *) echo unknown ;;
  esac
}

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"${rest#*:}")
  folder=$(basename "$(dirname "$file")")
  from=$(rank "$folder")
  to=$(rank "$target")
  if [ "$from" = unknown ] || [ "$to" = unknown ]; then
    echo "${file#"$root"/}:$line: folder without a layer (${folder} includes ${target}/)"
    status=1
  elif [ "$to" -gt "$from" ]; then
    echo "${file#"$root"/}:$line: ${folder}/ may not include from ${target}/, a higher layer"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$root/src" \
  --include='*.h' --include='*.cpp' || true)

[ "$status" -eq 0 ] && echo "layers: no include goes upward"
exit "$status"
