#!/usr/bin/env bash
# Runs quarvo_installer against a demo build served by the local update
# service, in a scratch file-system root (nothing on the machine is touched).
#
#   osx/demo/run_demo.sh [build folder] [-- installer arguments, e.g. --silent]
#
# Publishes a build whose one depot carries an installer program that records
# its arguments in <root>/installed.txt, serves it (and a brand) on
# 127.0.0.1, plants the channel in the scratch root, and starts the
# installer: in a GTK window when a display is present, else on the terminal
# (press Enter for the button). The scratch root is removed at the end.
set -euo pipefail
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

root=$(mktemp -d /tmp/quarvo-demo-XXXXXX)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -rf "$root"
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

storage="$root/Users/Shared/QUARVO"
mkdir -p "$storage"
chmod 1777 "$storage"
printf '{"currentChannel": {"name": "public", "password": "", "pipelineHost": "%s"}}\n' "$url" > "$storage/pipeline.json"

echo "demo root: $root; update service: $url"
status=0
VYRO_FS_ROOT="$root" QUARVO_BRAND_URL="$url/brand" "$build/osx/quarvo_installer" "$@" || status=$?
if [ -f "$root/installed.txt" ]; then
  echo "the build's installer ran with:"; sed 's/^/  /' "$root/installed.txt"
fi
exit "$status"
