#!/usr/bin/env bash
# The console launcher beside the command-line pipelines that do the same work, on releases
# served by nginx on 127.0.0.1 (published with the test release publisher, signed with the
# test key). Run after a release build with the benchmarks (./build.sh --release):
#   taskset -c 2-7 bench/side_by_side.sh           # every case at full size
#   taskset -c 2-7 bench/side_by_side.sh --quick   # every case at about a tenth of the size
#   CASES="release big" RUNS=3 bench/side_by_side.sh
#   CASES=patch PATCH_MIB="1024 2046" bench/side_by_side.sh
#   OTHER_LAUNCHERS="before=/tmp/old-build/zelvomarun-launcher-testkey" bench/side_by_side.sh
#            adds a first install by each named build to the release and big cases, and its
#            repair check of what it installed to the release case
# Cases (CASES, default release, big and many):
#   release  RELEASE_MIB (1024) in RELEASE_FILES (2,000) files, half of them random bytes:
#            first install, the same without its syncs, curl -Z + zstd -d, that with sync -f,
#            dd conv=fdatasync of as many bytes, the repair check, xargs -P4 openssl dgst.
#   big      one random file of each size in BIG_MIB ("1024"; "1024 4096" adds 4 GiB):
#            first install against curl | zstd -d | tee | openssl dgst, and curl | zstd -d.
#   patch    one random file of each size in PATCH_MIB ("1024 2046"), installed, then updated to
#            a release in which 1 % of it changed in 16 runs and 1 MiB was appended, by a patch
#            that `zstd --long=31 --patch-from` made: the launcher's update against
#            curl | zstd -d --long=31 --patch-from=OLD, then openssl dgst -sha256 of its output
#            (two steps, each after a sync); the launcher's peak anonymous memory (RssAnon of
#            /proc/PID/status, sampled every 5 ms) beside its resident peak. PATCH_PERCENT (1)
#            changes that share of the file.
#   many     MANY_FILES (200,000) files of 1-4 KiB: first install against curl -Z + zstd -d,
#            the up-to-date check against a find that stats every file, the repair check
#            against xargs -P4 openssl dgst, and a one-file update; the same four launcher
#            runs on a 10-file release first give the floor of the memory per 10,000 files.
# Every step starts after a sync, so that no step pays for another's dirty pages. The steps of
# a case alternate, RUNS (3) times; the medians, their ratios and the launcher's peak resident
# memory are printed at the end, each figure with the load average at its start. Work files
# live in $ZM_BENCH_DIR/side-by-side (default /tmp/zm-bench, on the disk being measured) and
# are removed at the end.
set -euo pipefail
shopt -s inherit_errexit
# Read whole before it runs, so that editing the script during a run cannot disturb that run.
{
cd "$(dirname "$0")/.."
build=build-release
launcher="${LAUNCHER:-$build/tests/zelvomarun-launcher-testkey}"  # LAUNCHER: another build to compare
sample="$build/tests/zm-sample-release"
runs="${RUNS:-3}"
cases="${CASES:-release big many}"
release_mib="${RELEASE_MIB:-1024}"
release_files="${RELEASE_FILES:-2000}"
big_mib="${BIG_MIB:-1024}"
patch_mib="${PATCH_MIB:-1024 2046}"
patch_percent="${PATCH_PERCENT:-1}"
many_files="${MANY_FILES:-200000}"
if [ "${1:-}" = "--quick" ]; then
  release_mib=128; release_files=250; big_mib=128; many_files=20000; patch_mib=128
fi
for program in "$launcher" "$sample"; do
  [ -x "$program" ] || { echo "$program is missing: run ./build.sh --release first" >&2; exit 1; }
done
for tool in curl zstd openssl nginx /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "$tool is missing (./build.sh installs it)" >&2; exit 1; }
done

work="${ZM_BENCH_DIR:-/tmp/zm-bench}/side-by-side"
rm -rf "$work"
mkdir -p "$work"
results="$work/results.txt"
: > "$results"
server_pid=""
stop_server() {
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
finish() {
  stop_server
  [ -f "$results" ] && cp "$results" "${ZM_BENCH_DIR:-/tmp/zm-bench}/side-by-side-results.txt"
  rm -rf "$work"
}
trap finish EXIT

cc -O2 -shared -fPIC -o "$work/no_sync.so" bench/no_sync_preload.c

# serve NAME ARGS...: publishes a release with the sample-release program and serves it until
# descriptor 3 (a fifo that is its standard input) is closed. Sets url, server and served.
serve() {
  local name="$1"; shift
  served="$name"
  server="$work/$name/server"
  mkdir -p "$work/$name"
  rm -f "$work/hold"
  mkfifo "$work/hold"
  echo "publishing $name: $* ..."
  "$sample" --serve "$server" "$@" < "$work/hold" > "$work/$name/serve.log" 2>&1 &
  server_pid=$!
  exec 3>"$work/hold"
  until grep -q '^served at ' "$work/$name/serve.log"; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/$name/serve.log" >&2; exit 1; }
    sleep 0.5
  done
  url="$(sed -n 's/^served at //p' "$work/$name/serve.log")"
  export url
  # The objects, as curl's config (one url and output per object) and as zstd's file list.
  find "$server/objects" -type f -printf "url = \"${url}objects/%P\"\noutput = \"OUT/%f.zst\"\n" > "$work/$name/curl.txt"
  find "$server/objects" -type f -printf "OUT/%f.zst\n" > "$work/$name/zstd.txt"
  echo "served at $url: $(find "$server/objects" -type f | wc -l) objects, $(du -sb "$server/objects" | cut -f1) B"
}

# channel_to update|first: moves the served channel (a release served with --update) and waits
# until the server has written it.
channel_to() {
  local before
  before="$(grep -c '^channel at ' "$work/$served/serve.log" || true)"
  echo "$1" >&3
  until [ "$(grep -c '^channel at ' "$work/$served/serve.log" || true)" -gt "$before" ]; do sleep 0.1; done
}

# The load average over the last minute.
load() { cut -d' ' -f1 /proc/loadavg; }

# step CASE LABEL COMMAND...: after a sync, runs the command under /usr/bin/time and records
# its wall time, peak resident memory and the load at its start.
step() {
  local case="$1" label="$2"; shift 2
  sync
  local at_load
  at_load="$(load)"
  /usr/bin/time -f '%e %M' -o "$work/time.txt" bash -c '"$@"' step "$@" > "$work/step.log" 2>&1 ||
    { echo "$case/$label failed:" >&2; cat "$work/step.log" >&2; exit 1; }
  read -r seconds kib < "$work/time.txt"
  local anon=-
  [ -f "$work/anon.txt" ] && { read -r anon < "$work/anon.txt"; rm -f "$work/anon.txt"; }
  echo "$case $label $seconds $kib $at_load $anon" >> "$results"
  printf '  %-10s %-22s %7.2f s  %6d MiB  load %s%s\n' "$case" "$label" "$seconds" "$((kib / 1024))" "$at_load" \
    "$([ "$anon" = - ] || echo "  anonymous $((anon / 1024)) MiB")"
}

# The launcher's console run against the served release: install folder, then its options.
console() {
  local root="$1"; shift
  HOME="$work/home" "$launcher" --headless --no-self-update --root "$root" --url "$url" "$@"
}
# The same, with the peak of the launcher's anonymous memory (RssAnon of /proc/PID/status,
# sampled every 5 ms: the pages of mapped files are file pages and not in it) written to
# $work/anon.txt in KiB.
console_anon() {
  local root="$1"; shift
  HOME="$work/home" "$launcher" --headless --no-self-update --root "$root" --url "$url" "$@" &
  local pid=$! peak=0 key value rest code=0 tick
  [ -p "$work/tick" ] || mkfifo "$work/tick"
  exec {tick}<> "$work/tick"
  while [ -r "/proc/$pid/status" ]; do
    while read -r key value rest; do
      [ "$key" = RssAnon: ] && [ "$value" -gt "$peak" ] && peak=$value
    done < "/proc/$pid/status" 2>/dev/null || true
    read -r -t 0.005 -u "$tick" rest || true
  done
  wait "$pid" || code=$?
  echo "$peak" > "$work/anon.txt"
  return $code
}
console_no_sync() { LD_PRELOAD="$work/no_sync.so" console "$@"; }
console_other() { local launcher="$1"; shift; console "$@"; }
# other_installs CASE DIR [LABEL [OPTION...]]: each other launcher's run in its own install folder.
other_installs() {
  local case="$1" d="$2" what="${3:-install}" other
  shift "$(( $# < 3 ? $# : 3 ))"
  for other in ${OTHER_LAUNCHERS:-}; do
    step "$case" "$what-${other%%=*}" console_other "${other#*=}" "$d/launcher-${other%%=*}" "$@" --no-start
  done
}
# curl -Z of every object into a flat folder, then one zstd -d over all of them.
pipeline() {
  local out="$1"
  mkdir -p "$out"
  sed "s|OUT/|$out/|" "$config" > "$out.curl"
  sed "s|OUT/|$out/|" "$list" > "$out.zstd"
  curl -s -Z --parallel-max 8 -K "$out.curl"
  zstd -d -q --rm --output-dir-flat "$out" --filelist "$out.zstd"
}
pipeline_sync() { pipeline "$1" && sync -f "$1"; }
# What the repair check reads: every file of the client but the launcher's own state.
openssl_check() {
  find "$1" -path "$1/.zm" -prune -o -type f -print0 | xargs -0 -P4 -n500 openssl dgst -sha256 > /dev/null
}
# The repair check and its openssl peer are both meant to read the files from the page cache,
# but the machine may have paged some of them out since the install (a background reclaim of
# idle pages); the first reader would pay for it and leave the peer a warm cache. So every
# folder checked is read once, untimed, before the checks.
warm() { local dir; for dir in "$@"; do find "$dir" -type f -exec cat {} + > /dev/null; done; }
stat_all() { find "$1" -path "$1/.zm" -prune -o -type f -printf '%s\n' > /dev/null; }
dd_write() { dd if=/dev/zero of="$1" bs=1M count="$2" conv=fdatasync status=none; }
# Later runs must not find an earlier run's folders; they are moved out of the way and deleted
# between cases, outside the timed steps.
retire() { for path in "$@"; do [ -e "$path" ] && mv "$path" "$work/trash/$(basename "$path").$RANDOM$RANDOM"; done; true; }
export -f console console_anon console_no_sync console_other pipeline pipeline_sync openssl_check stat_all dd_write
export work launcher
mkdir -p "$work/trash" "$work/home"
empty_trash() { rm -rf "$work/trash"; mkdir -p "$work/trash"; }

for case in $cases; do
  case "$case" in
    release)
      serve release --files "$release_files" --file-size "$((release_mib * 1048576 / release_files))" --incompressible 50
      export config="$work/release/curl.txt" list="$work/release/zstd.txt"
      for run in $(seq "$runs"); do
        echo "release, run $run of $runs"
        d="$work/release/run"
        step release install console "$d/launcher" --no-start
        step release install-no-sync console_no_sync "$d/launcher-no-sync" --no-start
        other_installs release "$d"
        step release pipeline pipeline "$d/pipeline"
        retire "$d/pipeline" "$d/pipeline.curl" "$d/pipeline.zstd"
        step release pipeline+sync pipeline_sync "$d/pipeline"
        step release dd-fdatasync dd_write "$d/dd.bin" "$release_mib"
        warm "$d"/launcher*/client
        step release repair console "$d/launcher" --repair --no-start
        other_installs release "$d" repair --repair
        step release openssl-P4 openssl_check "$d/launcher/client"
        retire "$d"
        empty_trash
      done
      stop_server
      ;;
    big)
      for mib in $big_mib; do
        serve "big-$mib" --files 1 --file-size "$((mib * 1048576))" --incompressible 100
        object="$(find "$server/objects" -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)"
        object_url="${url}objects/${object#"$server/objects/"}"
        for run in $(seq "$runs"); do
          echo "big $mib MiB, run $run of $runs"
          d="$work/big-$mib/run"
          mkdir -p "$d"
          step "big-$mib" install console "$d/launcher" --no-start
          step "big-$mib" install-no-sync console_no_sync "$d/launcher-no-sync" --no-start
          other_installs "big-$mib" "$d"
          step "big-$mib" hash-pipeline sh -c 'curl -s "$1" | zstd -dcq | tee "$2" | openssl dgst -sha256' - "$object_url" "$d/hashed"
          step "big-$mib" curl+zstd sh -c 'curl -s "$1" | zstd -dcq > "$2"' - "$object_url" "$d/plain"
          retire "$d"
          empty_trash
        done
        stop_server
      done
      ;;
    patch)
      for mib in $patch_mib; do
        serve "patch-$mib" --files 1 --file-size "$((mib * 1048576))" --incompressible 100 --patch-update \
          --patch-percent "$patch_percent"
        patch_file="$(find "$server/patches" -type f | head -1)"
        patch_url="${url}patches/${patch_file#"$server/patches/"}"
        echo "patch of $(stat -c %s "$patch_file") B"
        for run in $(seq "$runs"); do
          echo "patch $mib MiB, run $run of $runs"
          d="$work/patch-$mib/run"
          mkdir -p "$d"
          console "$d/launcher" --no-start > "$d/install.log" 2>&1 || { cat "$d/install.log" >&2; exit 1; }
          cp "$(find "$d/launcher/client/data" -type f)" "$d/old.bin"
          channel_to update
          step "patch-$mib" update console_anon "$d/launcher" --no-start
          step "patch-$mib" zstd-patch sh -c 'curl -s "$1" | zstd -dq --long=31 --patch-from="$2" -o "$3"' - \
            "$patch_url" "$d/old.bin" "$d/new.bin"
          step "patch-$mib" openssl-dgst openssl dgst -sha256 "$d/new.bin"
          channel_to first
          retire "$d"
          empty_trash
        done
        stop_server
      done
      ;;
    many)
      # The same launcher runs on 10 files: the process's own floor, for the memory per file.
      serve floor --files 10 --file-size 1024-4096 --update
      for run in $(seq "$runs"); do
        d="$work/floor/run"
        step floor install console "$d/launcher" --no-start
        step floor up-to-date console "$d/launcher" --no-start
        step floor repair console "$d/launcher" --repair --no-start
        channel_to update
        step floor update console "$d/launcher" --no-start
        channel_to first
        retire "$d"
      done
      stop_server
      serve many --files "$many_files" --file-size 1024-4096 --update
      export config="$work/many/curl.txt" list="$work/many/zstd.txt"
      for run in $(seq "$runs"); do
        echo "many files, run $run of $runs"
        d="$work/many/run"
        step many install console "$d/launcher" --no-start
        other_installs many "$d"
        step many pipeline pipeline "$d/pipeline"
        step many up-to-date console "$d/launcher" --no-start
        other_installs many "$d" up-to-date
        step many stat-all stat_all "$d/launcher/client"
        warm "$d"/launcher*/client
        step many repair console "$d/launcher" --repair --no-start
        step many openssl-P4 openssl_check "$d/launcher/client"
        channel_to update
        step many update console "$d/launcher" --no-start
        channel_to first
        retire "$d"
        empty_trash
      done
      stop_server
      ;;
    *) echo "unknown case $case" >&2; exit 1 ;;
  esac
done

# Medians of every (case, step), then the ratios that the targets name.
echo
echo "medians of $runs runs (load average at the start of each run in brackets):"
awk '
  { key = $1 " " $2; n[key]++; t[key, n[key]] = $3; m[key, n[key]] = $4; l[key] = l[key] (l[key] == "" ? "" : " ") $5
    if ($6 != "" && $6 != "-" && (!(key in anon) || $6 > anon[key])) anon[key] = $6
    if (!(key in seen)) { seen[key] = 1; order[++keys] = key } }
  function median(a, key, count,   i, j, v, s) {
    for (i = 1; i <= count; i++) s[i] = a[key, i]
    for (i = 2; i <= count; i++) { v = s[i]; for (j = i - 1; j >= 1 && s[j] > v; j--) s[j + 1] = s[j]; s[j + 1] = v }
    return count % 2 ? s[(count + 1) / 2] : (s[count / 2] + s[count / 2 + 1]) / 2
  }
  function ratio(c, a, b, target) {
    if ((c " " a) in med && (c " " b) in med && med[c " " b] > 0)
      printf "  %-10s %s / %s = %.2fx%s\n", c, a, b, med[c " " a] / med[c " " b], target
  }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]; med[key] = median(t, key, n[key]); mem[key] = median(m, key, n[key])
      split(key, part, " ")
      printf "  %-10s %-22s %7.2f s  peak %6d MiB  [%s]\n", part[1], part[2], med[key], mem[key] / 1024, l[key]
    }
    print "ratios:"
    for (k = 1; k <= keys; k++) { split(order[k], part, " "); cases[part[1]] = 1 }
    for (c in cases) {
      ratio(c, "install", "pipeline", c == "release" ? " (target <= 0.8x)" : "")
      ratio(c, "install", "pipeline+sync", "")
      if ((c " dd-fdatasync") in med && (c " install-no-sync") in med) {
        floor = med[c " dd-fdatasync"] > med[c " install-no-sync"] ? "dd-fdatasync" : "install-no-sync"
        ratio(c, "install", floor, " (the larger of the disk limit and no-sync; target <= 1.2x)")
      }
      ratio(c, "repair", "openssl-P4", c == "release" ? " (target <= 0.9x)" : "")
      for (k = 1; k <= keys; k++) { split(order[k], part, " "); if (part[1] == c && part[2] ~ /^repair-/) ratio(c, part[2], "openssl-P4", "") }
      ratio(c, "install", "hash-pipeline", " (target <= 1.3x)")
      ratio(c, "install", "curl+zstd", "")
      if ((c " update") in med && (c " zstd-patch") in med && (c " openssl-dgst") in med) {
        peer = med[c " zstd-patch"] + med[c " openssl-dgst"]
        printf "  %-10s update / (zstd-patch + openssl-dgst) = %.2fx (target <= 0.8x)\n", c, med[c " update"] / peer
      }
      if ((c " update") in anon) printf "  %-10s launcher peak anonymous memory at update: %d MiB (target <= 64 MiB)\n", c, anon[c " update"] / 1024
      ratio(c, "up-to-date", "stat-all", "")
      if ((c " install") in mem) printf "  %-10s launcher peak resident memory at install: %d MiB%s\n", c, mem[c " install"] / 1024, c == "release" ? " (target <= 64 MiB)" : ""
      if (c == "many" && files > 0)
        for (q = 1; q <= 4; q++) {
          op = q == 1 ? "install" : q == 2 ? "up-to-date" : q == 3 ? "repair" : "update"
          if (("many " op) in mem && ("floor " op) in mem)
            printf "  many       %-10s memory per 10,000 files above the 10-file floor: %.1f MiB (target <= 4)\n", op, (mem["many " op] - mem["floor " op]) / 1024 / (files / 10000)
        }
    }
  }' files="$many_files" "$results"
exit
}
