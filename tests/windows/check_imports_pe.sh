#!/usr/bin/env bash
# What the Windows DLLs take from other DLLs (objdump -p):
# - ZORVAPIs.dll imports from KERNEL32.dll, msvcrt.dll and PELUAPIs.dll only,
#   and from the system DLLs only functions that its own code calls (the
#   lists below: threads, mutexes, sleeping, the module reference its
#   threads hold, the lookup of SetThreadDescription that names them, and
#   the C runtime's heap, strings, files and formatting). It has no
#   TLS directory: nothing of winpthread or the C runtime's start-up code.
# - The objects of ZORVAPIs.dll have no static constructors or thread-local
#   data: the DLL has no start-up code that would set them up.
# - Neither DLL imports pthread_* functions or needs a DLL of the GCC runtime.
# Usage: check_imports_pe.sh OBJDUMP ZORVAPIs.dll PELUAPIs.dll libzorv_static.a
set -euo pipefail
objdump="$1" zorv="$2" pelu="$3" objects="$4"
status=0

# "DLL function" per imported function.
imports() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / {dll = $3; next}
    dll && NF == 0 {dll = ""}
    dll && NF >= 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print dll, $3}'
}

allowed_kernel32="CloseHandle CreateMutexW CreateThread FreeLibrary FreeLibraryAndExitThread GetCurrentThread
  GetModuleHandleExW GetModuleHandleW GetProcAddress QueryPerformanceCounter QueryPerformanceFrequency
  ReleaseMutex Sleep WaitForSingleObject"
allowed_msvcrt="_iob _vsnprintf calloc fclose fflush fopen fputs free fwrite malloc memcpy memmove
  memset strncpy vprintf"

list=$(imports "$zorv")
echo "ZORVAPIs.dll imports:" $(echo "$list" | awk '{print $1 ":" $2}')
while read -r dll fn; do
  [ -n "$dll" ] || continue
  case "$dll" in
    KERNEL32.dll) allowed="$allowed_kernel32" ;;
    msvcrt.dll) allowed="$allowed_msvcrt" ;;
    PELUAPIs.dll) continue ;;
    *) echo "ZORVAPIs.dll imports from an unexpected DLL: $dll ($fn)"; status=1; continue ;;
  esac
  if ! echo " $allowed " | tr -s ' \n' ' ' | grep -qF " $fn "; then
    echo "ZORVAPIs.dll imports $fn from $dll, which its code does not call"
    status=1
  fi
done <<<"$list"

tls=$("$objdump" -p "$zorv" | awk '/Thread Storage Directory/ {print $4}')
if [ "${tls:-0}" != "00000000" ]; then
  echo "ZORVAPIs.dll has a TLS directory (size ${tls:-?})"
  status=1
fi

startup=$("$objdump" -h "$objects" | awk '
  /file format/ {member = $1}
  $2 ~ /^\.(ctors|init_array|tls|CRT\$X)/ {print member, $2}')
if [ -n "$startup" ]; then
  echo "objects of ZORVAPIs.dll need start-up code:" $startup
  status=1
fi

for dll in "$zorv" "$pelu"; do
  name=$(basename "$dll")
  all=$(imports "$dll")
  if echo "$all" | awk '{print $2}' | grep -q '^pthread_'; then
    echo "$name imports pthread functions:" $(echo "$all" | awk '$2 ~ /^pthread_/ {print $2}')
    status=1
  fi
  if echo "$all" | awk '{print $1}' | grep -Eiq 'libgcc|libstdc\+\+|libwinpthread'; then
    echo "$name needs a GCC runtime DLL"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "import tables OK"
exit "$status"
