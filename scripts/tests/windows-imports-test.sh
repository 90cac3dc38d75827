#!/usr/bin/env bash
# The Windows helper loads, at start, only DLLs that Windows takes from its
# own folder whatever the program's folder holds: the KnownDLLs, and ntdll,
# which every process has before anything else. Any other system DLL is to
# be delay-loaded (cmake/delay_load.cmake), so that it comes from System32
# after the helper limits the DLL search there.
#   windows-imports-test.sh HELPER.EXE OBJDUMP NM
set -euo pipefail
exe=$1 objdump=$2 nm=$3
known=" advapi32 combase comdlg32 gdi32 imagehlp imm32 kernel32 msctf msvcrt normaliz nsi ole32 oleaut32 psapi "
known+="rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32 ntdll "

imports=$("$objdump" -p "$exe" | sed -n '/^The Import Tables/,/^The [A-HJ-Z]/p' |
  sed -n 's/^\s*DLL Name: *//p' | tr 'A-Z' 'a-z' | sed 's/\.dll$//' | sort -u)
# Each delay-loaded DLL has a descriptor named after its import library.
delayed=$("$nm" "$exe" | sed -n 's/.*__DELAY_IMPORT_DESCRIPTOR_lib\(.*\)_a$/\1/p' | sort -u)
[[ -n $imports ]] || { echo "no import table read from $exe"; exit 1; }
bad=0
for dll in $imports; do
  if [[ $known != *" $dll "* ]]; then
    echo "imported at start, not a KnownDLL: $dll.dll"
    bad=1
  fi
done
echo "imported at start: $(echo $imports)"
echo "delay-loaded: $(echo $delayed)"
exit $bad
