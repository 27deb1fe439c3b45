#!/usr/bin/env bash
# Times a first install by the console (--headless --no-start) of a 1 GiB release of 2,000
# text-like files served by nginx on 127.0.0.1, beside an `xargs -P8` pipeline of
# `curl -s URL | zstd -d > file` over the same objects, and reports the console's peak memory.
# Run after ./build.sh --release. The release is published afresh on every run under
# $ZM_BENCH_DIR/console-first-install (default /tmp/zm-bench) and removed at the end.
#   FILES=2000 FILE_SIZE=536871 bench/console_first_install.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
launcher="$build/tests/zelvomarun-launcher-testkey"
sample="$build/tests/zm-sample-release"
files="${FILES:-2000}"
file_size="${FILE_SIZE:-536871}"  # 2,000 of them make 1 GiB
for program in "$launcher" "$sample"; do
  [ -x "$program" ] || { echo "$program is missing: run ./build.sh --release first" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends time
fi

work="${ZM_BENCH_DIR:-/tmp/zm-bench}/console-first-install"
rm -rf "$work"
mkdir -p "$work/home" "$work/pipeline"
server_pid=""
finish() {
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# The sample-release program publishes and serves until its standard input ends; the fifo
# held open on descriptor 3 is that input.
mkfifo "$work/hold"
echo "publishing $files files of $file_size B ..."
"$sample" --serve "$work/server" --files "$files" --file-size "$file_size" < "$work/hold" > "$work/serve.log" 2>&1 &
server_pid=$!
exec 3>"$work/hold"
until grep -q '^served at ' "$work/serve.log"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/serve.log" >&2; exit 1; }
  sleep 0.2
done
url="$(sed -n 's/^served at //p' "$work/serve.log")"
objects="$(find "$work/server/objects" -type f | wc -l)"
compressed="$(find "$work/server/objects" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
echo "served at $url: $objects objects, $compressed B compressed"

now() { date +%s.%N; }

start="$(now)"
HOME="$work/home" /usr/bin/time -v -o "$work/time.txt" \
  "$launcher" --headless --no-start --root "$work/root" --url "$url" > "$work/console.log" 2>&1 ||
  { cat "$work/console.log" >&2; exit 1; }
console_s="$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')"
peak_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")"
grep -v '^  ' "$work/console.log" || true

# The same objects, each fetched and decompressed by its own curl and zstd, eight at a time.
i=0
while read -r object; do
  echo "${url}${object#"$work/server/"} $work/pipeline/$i"
  i=$((i + 1))
done < <(find "$work/server/objects" -type f) > "$work/pairs.txt"
start="$(now)"
xargs -P8 -n2 sh -c 'curl -s "$0" | zstd -q -d > "$1"' < "$work/pairs.txt"
pipeline_s="$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')"

printf 'console first install: %.2f s, peak resident %d MiB (target <= 128 MiB)\n' "$console_s" "$((peak_kib / 1024))"
printf 'xargs -P8 curl | zstd -d:  %.2f s\n' "$pipeline_s"
printf 'ratio %.2fx (target <= 1.25x)\n' "$(awk -v a="$console_s" -v b="$pipeline_s" 'BEGIN { print a / b }')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
