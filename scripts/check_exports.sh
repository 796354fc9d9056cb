#!/usr/bin/env bash
# Fails when lible.so exports anything beyond the C API (le_*) and the le:: namespace.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(le_|_ZN2le|_ZNK2le)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols in $lib:"; echo "$bad" | c++filt | head -50; exit 1
fi
n=$(nm -D --defined-only "$lib" | wc -l)
echo "exports ok ($n symbols)"
