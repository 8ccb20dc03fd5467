#!/usr/bin/env bash
# Checks what the driver's objects need from outside themselves, whether or
# not the entry point reaches them yet (the image links only what it
# reaches): every symbol must be defined by the driver, by the runtime
# objects of this build, or by the kernel's, HAL's, USB library's and port
# class's import libraries and libgcc. A C++ symbol of our own that nothing
# defines yet is driver code still to come; it is listed, not failed. Any
# other missing symbol (a C runtime function, a C++ library or ABI symbol)
# would not load in the kernel and fails the build. So does a C function that
# two driver objects define: the image would silently take the first (a
# placeholder DriverEntry, say), where the simulation's link may take another.
#   check-symbols.sh NM DRIVER_ARCHIVE -- DEFINING_FILE...
set -euo pipefail
nm=$1 archive=$2
shift 3
defined=$(mktemp)
trap 'rm -f "$defined"' EXIT
{
  "$nm" --defined-only "$archive" "$@" 2>/dev/null | awk 'NF == 3 { print $3 }'
} | sort -u >"$defined"
missing=$("$nm" --undefined-only "$archive" | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u |
  comm -23 - "$defined")
pending=() foreign=()
for symbol in $missing; do
  case "$symbol" in
    _ZNSt* | _ZNKSt* | _ZSt* | _ZTI* | _ZTS* | _ZTVN10__cxxabiv* | __cxa_* | _Unwind_*) foreign+=("$symbol") ;;
    _Z*) pending+=("$symbol") ;;
    *) foreign+=("$symbol") ;;
  esac
done
demangle() { "${nm%nm}c++filt" "$@"; }
twice=$("$nm" -A --defined-only "$archive" |
  awk '$2 == "T" && $3 !~ /^[._]Z/ && $3 !~ /^\./ { split($1, at, ":"); print $3, at[2] }' | sort |
  awk '$1 == last { print $1 " (" lastAt ", " $2 ")" } { last = $1; lastAt = $2 }')
if [ -n "$twice" ]; then
  echo "check-symbols: defined in more than one driver object: $twice" >&2
  exit 1
fi
for symbol in "${pending[@]}"; do
  echo "check-symbols: not defined yet (driver code to come): $(demangle "$symbol")"
done
if [ "${#foreign[@]}" -gt 0 ]; then
  for symbol in "${foreign[@]}"; do
    echo "check-symbols: the driver needs $(demangle "$symbol"), which no kernel import provides" >&2
  done
  exit 1
fi
