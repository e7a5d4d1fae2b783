#!/usr/bin/env bash
# The Windows DLLs: ZORVAPIs.dll exports the public ZORV_* functions under
# their plain names and nothing else, PELUAPIs.dll only PELU_*, AT and RT;
# neither needs a DLL of the GCC runtime at run time (they are linked in); and
# the channel library's own code calls Win32 directly rather than winpthread.
# Usage: check_exports_pe.sh OBJDUMP NM ZORVAPIs.dll PELUAPIs.dll libzorv_static.a
set -euo pipefail
objdump="$1" nm="$2" zorv="$3" pelu="$4" objects="$5"
status=0

exports() {
  "$objdump" -p "$1" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^\s*$/ {t = 0} t {print $NF}' |
    sort | tr '\n' ' ' | sed 's/ $//'
}
imports() {
  "$objdump" -p "$1" | awk '/DLL Name:/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//'
}

expected="ZORV_Create ZORV_DeInitialize ZORV_Destroy ZORV_GetZORVApiVer ZORV_Initialize ZORV_Read ZORV_Set_Max_Channel_Number ZORV_Status_Check ZORV_Write ZORV_Write_UrgentData"
actual=$(exports "$zorv")
if [ "$actual" != "$expected" ]; then
  echo "ZORVAPIs.dll exports: $actual"
  echo "expected:             $expected"
  status=1
else
  echo "ZORVAPIs.dll exports OK: $actual"
fi

stray=$(exports "$pelu" | tr ' ' '\n' | grep -Ev '^(PELU_[A-Za-z_]+|AT|RT)$' || true)
if [ -n "$stray" ]; then
  echo "PELUAPIs.dll exports more than PELU_*, AT and RT:" $stray
  status=1
fi

for dll in "$zorv" "$pelu"; do
  list=$(imports "$dll")
  echo "$(basename "$dll") imports: $list"
  if echo "$list" | grep -Eiq 'libgcc|libstdc\+\+|libwinpthread'; then
    echo "$(basename "$dll") needs a GCC runtime DLL"
    status=1
  fi
done

# Undefined references of the channel library's objects: threads and locks
# must come from kernel32 (CreateThread, CreateMutexW, ...), not pthread_*.
posix=$("$nm" -u "$objects" | awk '{print $NF}' | grep -E '^_*(pthread_|sem_|nanosleep|usleep)' | sort -u || true)
if [ -n "$posix" ]; then
  echo "the channel library calls POSIX threading:" $posix
  status=1
fi
exit $status
