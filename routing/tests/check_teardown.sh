#!/usr/bin/env bash
# The router's teardown at process exit logs its final statistics and destroys the
# endpoints only it still holds; each of them then finds itself already removed.
set -u
program=$1 workdir=$2
rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 2
timeout 20 "$program" >stdout.txt 2>stderr.txt || { echo "program failed or hung"; exit 1; }
failed=0
expect() {  # file, fixed text
  grep -qF -- "$2" "$1" || { echo "missing in $1: $2"; failed=1; }
}
for line in "📊 Final routing stats:" "   Total routed messages: 2" "   Total routes: 2" \
            "   Active instances: 2" "🌐🔗 IntraIOManager destroyed" \
            "⚠️ Instance 'module-a' not found for removal" \
            "⚠️ Instance 'module-b' not found for removal"; do
  expect logs/intra_io_manager.log "$line"
done
for id in module-a module-b; do
  expect logs/intra_io.log "[IntraIO[$id]] [info] 🌐 INTRA-PROCESS IO INITIALIZED"
  expect logs/intra_io.log "🌐 IntraIO[$id] destructor called"
  expect logs/intra_io.log "📊 Final IntraIO[$id] metrics:"
done
exit $failed
