#!/usr/bin/env bash
# The module-definition files name their DLL (a LIBRARY line), so that the
# import libraries made from them, as Visual C++ users make theirs with
# `lib /def`, point at the right DLL: checked with dlltool, and with
# llvm-dlltool when it is installed.
# Usage: check_def_files.sh DLLTOOL OBJDUMP LLVM_DLLTOOL|"" DEF...
set -euo pipefail
dlltool="$1" objdump="$2" llvm_dlltool="$3"
shift 3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for def in "$@"; do
  dll="$(basename "$def" .def).dll"
  if ! head -n 1 "$def" | grep -qxF "LIBRARY \"$dll\""; then
    echo "$(basename "$def"): first line is not LIBRARY \"$dll\": $(head -n 1 "$def")"
    status=1
  fi
  if ! "$dlltool" -d "$def" -l "$work/gnu.a" 2>"$work/err"; then
    echo "dlltool refuses $def: $(cat "$work/err")"
    status=1
    continue
  fi
  # The import library's name entry (.idata$7) holds the DLL's name.
  iname=$("$objdump" -s -j '.idata$7' "$work/gnu.a" | grep -oE '[A-Za-z0-9_()]+\.dll|\(null\)' |
    sort -u || true)
  if [ "$iname" != "$dll" ]; then
    echo "dlltool made an import library of $def for \"$iname\", not $dll"
    status=1
  fi
  if [ -n "$llvm_dlltool" ]; then
    if ! "$llvm_dlltool" -m i386 -d "$def" -l "$work/llvm.lib" 2>"$work/err"; then
      echo "llvm-dlltool refuses $def: $(cat "$work/err")"
      status=1
    elif ! grep -qaF "$dll" "$work/llvm.lib"; then
      echo "llvm-dlltool's import library of $def does not name $dll"
      status=1
    fi
  fi
done
[ "$status" -eq 0 ] && echo "module-definition files OK:" "$@"
exit "$status"
