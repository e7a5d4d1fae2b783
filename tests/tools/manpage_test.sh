#!/usr/bin/env bash
# The man page agrees with the tool: every subcommand, every option and
# positional of each subcommand's --help, every exit code of the tool and of
# the README, and every environment variable the tool reads is in the page.
# Usage: manpage_test.sh ZORVCAT MANPAGE SOURCE_DIR
set -uo pipefail
zorvcat="$1"
page="$2"
src="$3"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The page's text with troff's escaped hyphens made plain.
text=$(sed 's/\\-/-/g; s/\\(en/-/g' "$page")
# What follows a section heading, up to the next one.
section() { awk -v s="$1" '/^\.SH/ {on = ($0 ~ "^\\.SH \"?" s)} on' <<< "$text"; }

subcommands=$("$zorvcat" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}')
[ -n "$subcommands" ] || fail "no subcommands in zorvcat --help"
for sub in $subcommands; do
  grep -qE "^\.SS \"?$sub( |\"|$)" <<< "$text" || fail "no section for the subcommand $sub"
  help=$("$zorvcat" "$sub" --help) || fail "zorvcat $sub --help failed"
  # Options: the words starting with - at the start of each option line.
  options=$(grep -E '^  +-' <<< "$help" | sed -E 's/^ +//; s/ .*//' | tr ',' '\n')
  for opt in $options; do
    # As the tag of an entry (.B/.BR/.BI line), not only in an example.
    grep -qE "^\.B[IR]? (.*[ \"])?$opt([ \",]|\$)" <<< "$text" ||
      fail "$sub: option $opt has no entry in the man page"
  done
  positionals=$(awk '/^Positionals:/ {on = 1; next} /^[A-Z]/ {on = 0} on && /^  [A-Z]/ {print $1}' \
    <<< "$help")
  for p in $positionals; do
    grep -qE "^\.SS \"?$sub .*$p" <<< "$text" || fail "$sub: positional $p not in its section"
  done
done

# Exit codes: those the tool defines and those the README lists, each an
# entry of EXIT STATUS, and no entry there that the tool does not define.
status=$(section "EXIT STATUS" | awk '/^\.TP/ {getline; if ($1 == ".B") print $2}' | sort -n)
defined=$(cat "$src"/tools/*.h | tr '\n' ' ' | grep -oE 'kExit[A-Za-z]+ *= *[0-9]+' | grep -oE '[0-9]+$' | sort -n)
[ -n "$defined" ] || fail "no exit codes found in tools/*.h"
readme=$(grep -oE 'Exit codes:[^.]*' "$src/README.md" | grep -oE '\b[0-9]+\b' | sort -n)
[ -n "$readme" ] || fail "no exit codes found in README.md"
for code in $defined $readme; do
  grep -qx "$code" <<< "$status" || fail "exit code $code is not in EXIT STATUS"
done
for code in $status; do
  grep -qx "$code" <<< "$defined" || fail "EXIT STATUS lists $code, which the tool does not define"
done

# Environment variables the tool reads.
vars=$(grep -rhoE '(secure_)?getenv\("[A-Za-z_0-9]+"\)' "$src/tools" | grep -oE '"[^"]+"' | tr -d '"' |
  sort -u)
env=$(section ENVIRONMENT)
for v in $vars; do
  grep -qF "$v" <<< "$env" || fail "environment variable $v is not in ENVIRONMENT"
done

# A page that man can render without complaint.
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man reports: $warnings"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "man page OK: $(wc -w <<< "$subcommands") subcommands, exit codes $(tr '\n' ' ' <<< "$status")"
