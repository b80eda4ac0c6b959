#!/usr/bin/env bash
# Runs quarvo_installer against a demo build served by the local update
# service, in a scratch file-system root (nothing on the machine is touched).
#
#   osx/demo/run_demo.sh [build folder] [-- installer arguments, e.g. --silent]
#
# Publishes a build whose one depot carries an installer program that records
# its arguments in <root>/installed.txt, serves it (and a brand) on
# 127.0.0.1, and starts the installer: in a GTK window when a display is
# present, else on the terminal (press Enter for the button). The scratch
# root (made in $TMPDIR, default /tmp) is removed at the end, all but the
# installer's log file when the window wrote one: the installer's last line
# names it, below the scratch root's home folder, and the demo says where it
# is kept.
#
# The scratch root is laid out as a machine is: "Users" (mode 0755) and
# "Users/Shared" (mode 1777, sticky), root's when root runs the demo and the
# running user's otherwise, and the shared storage folder "Users/Shared/
# QUARVO" (mode 0755) made by whoever runs it, with the channel file in it.
# Run by a user who is not root, the build's installer program goes through
# a stand-in for pkexec in the scratch root's usr/bin that runs it as that
# user: a scratch root has no administrator to ask.
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../../build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build=$1
  shift
fi
if [ "${1:-}" = "--" ]; then shift; fi

for program in tools/publisher/vyro_publisher tools/update_service/vyro_update_service osx/quarvo_installer; do
  [ -x "$build/$program" ] || { echo "missing $build/$program: build first (scripts/build)" >&2; exit 1; }
done

umask 022
root=$(mktemp -d "${TMPDIR:-/tmp}/quarvo-demo-XXXXXX")
chmod 0755 "$root"
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  # With the window the installer logs to a file below the root's home
  # folder and names it in its last line: that file stays where it is named.
  local log kept
  log=$(find "$root" -path '*/Library/Logs/QUARVO/quarvo_installer.log' -type f -print -quit 2>/dev/null || true)
  if [ -n "$log" ] && kept=$(mktemp "${TMPDIR:-/tmp}/quarvo-demo-log-XXXXXX") && mv -f "$log" "$kept"; then
    rm -rf "$root"
    if mkdir -p -m 0700 "$(dirname "$log")" && mv -f "$kept" "$log"; then
      echo "the installer's log is kept: $log (remove $root when you are done with it)"
    else
      echo "the installer's log is kept: $kept"
    fi
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT

# The demo build: one depot "app" with a manifest naming its installer.
mkdir -p "$root/input/app"
cat > "$root/input/app/manifest.json" <<'JSON'
{"installer": {"installer": {"executable": "{depot}/install.sh", "arguments": ["--demo", "installed by quarvo_installer"]}}}
JSON
cat > "$root/input/app/install.sh" <<SH
#!/bin/sh
printf '%s\n' "\$@" > '$root/installed.txt'
SH
chmod 755 "$root/input/app/install.sh"
head -c 3000000 /dev/urandom > "$root/input/app/payload.bin"

mkdir -p "$root/www"
printf 'Acme' > "$root/www/brand"
"$build/tools/update_service/vyro_update_service" --root "$root/www" > "$root/url.txt" &
service_pid=$!
for _ in $(seq 1 200); do [ -s "$root/url.txt" ] && break; sleep 0.05; done
url=$(head -1 "$root/url.txt")

"$build/tools/publisher/vyro_publisher" publish --input "$root/input" --output "$root/www" \
  --base-url "$url" --build-id 7 --version 1.7 --required app > /dev/null

mkdir -p "$root/Users/Shared"
chmod 0755 "$root/Users"
chmod 1777 "$root/Users/Shared"
storage="$root/Users/Shared/QUARVO"
mkdir -m 0755 "$storage"
printf '{"currentChannel": {"name": "public", "password": "", "pipelineHost": "%s"}}\n' "$url" > "$storage/pipeline.json"

if [ "$(id -u)" != 0 ]; then
  mkdir -p "$root/usr/bin"
  cat > "$root/usr/bin/pkexec" <<'SH'
#!/bin/sh
# The demo's stand-in for pkexec: runs the program as the user who runs the
# demo, with the arguments and standard input it was given, in the folder
# it was started in (what --keep-cwd asks of pkexec, which it says it has).
[ "${1:-}" = --version ] && { echo 'pkexec version 121'; exit 0; }
while [ "${1#--}" != "${1:-}" ]; do shift; done
exec "$@"
SH
  chmod 755 "$root/usr/bin/pkexec"
fi

echo "demo root: $root; update service: $url"
status=0
# GTK (the window; a silent run starts none) keeps its cache below
# XDG_CACHE_HOME, by default in the real home: here it goes to the scratch root.
VYRO_FS_ROOT="$root" QUARVO_BRAND_URL="$url/brand" XDG_CACHE_HOME="$root/.cache" "$build/osx/quarvo_installer" "$@" ||
  status=$?
if [ -f "$root/installed.txt" ]; then
  echo "the build's installer ran with:"; sed 's/^/  /' "$root/installed.txt"
fi
exit "$status"
