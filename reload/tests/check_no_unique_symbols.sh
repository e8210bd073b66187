#!/usr/bin/env bash
# A GNU unique symbol pins a shared object in memory after dlclose, which would make
# a hot reload hand back the old code. The module's dynamic symbols must have none.
set -u
module=$1
symbols=$(readelf --dyn-syms --wide "$module") || { echo "readelf failed on $module"; exit 2; }
if grep -w UNIQUE <<<"$symbols"; then
  echo "$module has unique global symbols (above)"
  exit 1
fi
exit 0
