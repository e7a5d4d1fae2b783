#!/usr/bin/env bash
# The shared library exports the public ZORV_* functions and nothing else.
set -euo pipefail
lib="$1"
expected="ZORV_Create ZORV_DeInitialize ZORV_Destroy ZORV_GetZORVApiVer ZORV_Initialize ZORV_Read ZORV_Set_Max_Channel_Number ZORV_Status_Check ZORV_Write ZORV_Write_UrgentData"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports OK: $actual"
