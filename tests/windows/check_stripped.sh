#!/usr/bin/env bash
# Outside Debug builds each DLL is stripped, and its debug information sits
# beside it in <name>.dll.debug, which the DLL names in its debug link.
# Usage: check_stripped.sh OBJDUMP OBJCOPY DLL...
set -euo pipefail
objdump="$1" objcopy="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for dll in "$@"; do
  name=$(basename "$dll")
  if "$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ {print $2}' | grep -q '^\.debug_'; then
    echo "$name still carries debug sections"
    status=1
  fi
  link=""
  rm -f "$work/link"
  if "$objcopy" --dump-section .gnu_debuglink="$work/link" "$dll" "$work/copy" 2>/dev/null &&
    [ -f "$work/link" ]; then
    link=$(tr '\0' '\n' <"$work/link" | head -n 1)
  fi
  if [ "$link" != "$name.debug" ]; then
    echo "$name links to debug file \"$link\", not $name.debug"
    status=1
  fi
  if [ ! -f "$dll.debug" ] || ! "$objdump" -h "$dll.debug" | grep -q '\.debug_info'; then
    echo "$name.debug is missing or holds no debug information"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "stripped, debug information beside:" "$@"
exit "$status"
