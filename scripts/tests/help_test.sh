#!/usr/bin/env bash
# Every script of the tree answers --help (and -h) with its usage and does
# nothing else. Each runs as a copy in a scratch tree (the scripts work in
# the folder above their own, so a script that went on would configure,
# build, install or run there): it must end with status 0, print its usage
# on standard output and nothing on standard error, and leave the scratch
# tree as it was, entry for entry, size and time.
# Usage: scripts/tests/help_test.sh <source tree>
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
source=${1:?usage: scripts/tests/help_test.sh <source tree>}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

scripts=(scripts/build scripts/test scripts/fuzz scripts/format scripts/setup scripts/tests/help_test.sh .ci/run
  osx/demo/run_demo.sh bench/run)
for script in "$source"/bench/*.sh; do
  scripts+=("bench/$(basename -- "$script")")
done
for script in "${scripts[@]}"; do
  mkdir -p "$scratch/tree/$(dirname "$script")"
  cp -p "$source/$script" "$scratch/tree/$script"
done

listing() { find "$scratch/tree" -printf '%P %y %s %T@ %m\n' | sort; }
before=$(listing)
failures=0
for script in "${scripts[@]}"; do
  for flag in --help -h; do
    status=0
    (cd "$scratch" && timeout 60 "$scratch/tree/$script" "$flag" >"$scratch/out" 2>"$scratch/err") || status=$?
    if [ "$status" != 0 ]; then
      echo "FAIL: $script $flag ended with status $status: $(head -c 400 "$scratch/err")"
      failures=$((failures + 1))
    elif [ -s "$scratch/err" ]; then
      echo "FAIL: $script $flag wrote to standard error: $(head -c 400 "$scratch/err")"
      failures=$((failures + 1))
    elif ! grep -q '[[:alpha:]]' "$scratch/out"; then
      echo "FAIL: $script $flag printed no usage"
      failures=$((failures + 1))
    fi
    after=$(listing)
    if [ "$after" != "$before" ]; then
      echo "FAIL: $script $flag changed the tree:"
      diff <(echo "$before") <(echo "$after") || true
      failures=$((failures + 1))
      before=$after
    fi
  done
done
# The usage is the script's own: the scripts that name themselves in it do.
for script in scripts/build scripts/test scripts/fuzz scripts/format scripts/setup scripts/tests/help_test.sh .ci/run \
  osx/demo/run_demo.sh; do
  "$scratch/tree/$script" --help | grep -q "$script" || {
    echo "FAIL: the usage of $script does not name it"
    failures=$((failures + 1))
  }
done
[ "$failures" = 0 ] && echo "every script answered --help and -h with its usage and changed nothing"
exit $((failures > 0))
