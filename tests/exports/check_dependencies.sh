#!/usr/bin/env bash
# Only the session library links libgcrypt: PELUAPIs needs it as a shared
# library of its own (ELF NEEDED or a PE import), ZORVAPIs never.
# Usage: check_dependencies.sh OBJDUMP ZORVAPIs-library PELUAPIs-library
set -euo pipefail
objdump="$1" zorv="$2" pelu="$3"

needs() {
  "$objdump" -p "$1" | awk '/^ *NEEDED/ {print $2} /DLL Name:/ {print $3}' | sort | tr '\n' ' '
}

status=0
zorv_needs=$(needs "$zorv")
pelu_needs=$(needs "$pelu")
echo "$(basename "$zorv") needs: $zorv_needs"
echo "$(basename "$pelu") needs: $pelu_needs"
if echo "$zorv_needs" | grep -Eiq 'gcrypt|gpg-error'; then
  echo "$(basename "$zorv") must not depend on libgcrypt"
  status=1
fi
if ! echo "$pelu_needs" | grep -Eiq 'libgcrypt'; then
  echo "$(basename "$pelu") does not link libgcrypt as a shared library"
  status=1
fi
exit $status
