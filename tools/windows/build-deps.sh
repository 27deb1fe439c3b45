#!/usr/bin/env bash
# Builds static win-x64 versions of the launcher's dependencies from Debian's own source
# packages: libzstd, libsodium, libarchive (no compression filters: the launcher feeds it its
# own zstd stream), curl (Schannel for TLS, HTTP only) and simdjson.
#
#   tools/windows/build-deps.sh [PREFIX]     (default: build-win-deps/ in the repository)
#
# PREFIX/sources holds what apt-get source downloaded, PREFIX/work the unpacked trees and build
# folders, and PREFIX itself (include/, lib/) the installed libraries. A library whose stamp
# (PREFIX/stamps/<package>_<version>) exists is not built again. Only the download needs the
# network; every build runs under `unshare -n`, so none of them can fetch anything (where the
# machine allows network namespaces).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
prefix=$(realpath -m "${1:-$repo/build-win-deps}")
sources=$prefix/sources
work=$prefix/work
stamps=$prefix/stamps
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
mkdir -p "$sources" "$work" "$stamps"

# The cross compilers, wine for the tests, and what the builds and apt-get source need.
. tools/packages.sh
tools/install-packages.sh --with-sources "${ZM_WINDOWS_PACKAGES[@]}"

# Downloads the newest version of a source package that the archive really serves into
# $sources and prints that version. The index may name a security update whose files the
# archive does not hold; then the next older version is taken and the gap is said.
fetch() {
  local package=$1 newest="" version
  local versions=() sorted=() v i
  mapfile -t versions < <(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  [ ${#versions[@]} -gt 0 ] || { echo "apt-cache knows no source package $package" >&2; return 1; }
  # Newest first, in dpkg's own ordering.
  for v in "${versions[@]}"; do
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "${sorted[i-1]}" lt "$v" || break
      sorted[i]=${sorted[i-1]}
    done
    sorted[i]=$v
  done
  for version in "${sorted[@]}"; do
    [ -n "$newest" ] || newest=$version
    if [ -f "$sources/${package}_${version#*:}.dsc" ] ||
      (cd "$sources" && apt-get source -qq --download-only "$package=$version" >/dev/null 2>&1); then
      [ "$version" = "$newest" ] || echo "warning: the archive does not serve $package $newest; building $version" >&2
      echo "$version"; return 0
    fi
  done
  echo "no version of source package $package could be downloaded" >&2
  return 1
}

# Unpacks the source package with Debian's patches applied; prints the tree.
unpack() {
  local package=$1 version=$2
  local tree=$work/$package-${version#*:}
  if [ ! -d "$tree" ]; then
    dpkg-source -q --no-check -x "$sources/${package}_${version#*:}.dsc" "$tree" >/dev/null
  fi
  echo "$tree"
}

# The builds run without the network. A machine that allows no network namespace (a container
# without the right to make one) runs them with it, and the script says so.
if unshare -n true 2>/dev/null; then
  offline() { unshare -n -- "$@"; }
else
  echo "warning: unshare -n is not permitted here; the builds run with the network" >&2
  offline() { "$@"; }
fi

# Configures, builds and installs one CMake project.
cmake_build() {
  local tree=$1 build=$2; shift 2
  rm -rf "$build"
  offline cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  offline cmake --build "$build" -j "$jobs"
  offline cmake --install "$build"
}

build_libzstd() {
  # Decompression is all the launcher does; one thread, no programs.
  cmake_build "$1/build/cmake" "$2" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
}

build_libsodium() {
  local tree=$1 build=$2
  rm -rf "$build" && mkdir -p "$build"
  # autogen.sh would otherwise fetch newer config.guess/config.sub from the network.
  (cd "$tree" && [ -x configure ] || DO_NOT_UPDATE_CONFIG_SCRIPTS=1 offline ./autogen.sh -s)
  (cd "$build" && offline "$tree/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" \
    --enable-static --disable-shared --disable-ssp --disable-dependency-tracking \
    CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" &&
    offline make -j "$jobs" && offline make install)
}

build_libarchive() {
  # Only the reader and the tar format matter; every compression and crypto library stays out.
  # Its autotools build, not its CMake one: CMake's configure step makes a project for each of
  # its hundreds of checks, all on one core, where autotools' takes about 35 s. The scripts are
  # made anew from Debian's patched tree, as Debian's own build does; the tarball's libtool
  # scripts come from two libtool releases and refuse to run together.
  local tree=$1 build=$2
  rm -rf "$build" && mkdir -p "$build"
  (cd "$tree" && offline autoreconf -fi)
  (cd "$build" && offline "$tree/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" \
    --enable-static --disable-shared --disable-dependency-tracking \
    --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-acl --disable-xattr \
    --without-zlib --without-bz2lib --without-libb2 --without-iconv --without-lz4 --without-zstd \
    --without-lzma --without-lzo2 --without-cng --without-mbedtls --without-nettle --without-openssl \
    --without-xml2 --without-expat CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" &&
    offline make -j "$jobs" libarchive.la)
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$tree/libarchive/archive.h" "$tree/libarchive/archive_entry.h" "$prefix/include/"
  cp "$build/.libs/libarchive.a" "$prefix/lib/libarchive_static.a"
}

build_curl() {
  # curl's own makefile for MinGW, over its hand-kept Windows configuration: no configure step,
  # which under CMake costs this build as much time as compiling the library. HTTP(S) only,
  # TLS through Schannel, no compression: the launcher asks for none.
  local tree=$1
  (cd "$tree/lib" && CFLAGS="-O2" CPPFLAGS="-DHTTP_ONLY -DCURL_STATICLIB" offline make -f Makefile.mk -j "$jobs" \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar TRIPLET=x86_64-w64-mingw32 \
    CFG=-schannel-sspi-ipv6 x86_64-w64-mingw32 libcurl.a)
  mkdir -p "$prefix/include/curl" "$prefix/lib"
  cp "$tree"/include/curl/*.h "$prefix/include/curl/"
  cp "$tree/lib/libcurl.a" "$prefix/lib/"
}

build_simdjson() {
  cmake_build "$1" "$2" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=OFF \
    -DSIMDJSON_JUST_LIBRARY=ON -DSIMDJSON_BUILD_STATIC=ON
}

# Downloads first (the only step on the network), then two builds at a time, the longest
# first: a configure step runs on one core, so a second build keeps the other cores at work,
# while more at once only make each of them slower.
start=$SECONDS
todo=()
for package in libarchive libsodium curl libzstd simdjson; do
  version=$(fetch "$package")
  if [ -f "$stamps/${package}_${version#*:}" ]; then
    echo "$package $version: built already"
  else
    todo+=("$package=$version")
  fi
done

build_one() {
  local package=${1%%=*} version=${1#*=} tree log t0=$SECONDS
  tree=$(unpack "$package" "$version")
  log=$work/build-$package.log
  if "build_$package" "$tree" "$work/build-$package" >"$log" 2>&1; then
    touch "$stamps/${package}_${version#*:}"
    times >"$work/times-$package"
    echo "$package $version: built in $((SECONDS - t0)) s (CPU of its processes: $(tail -1 "$work/times-$package"))"
  else
    echo "$package $version: build failed; the end of $log:" >&2
    tail -40 "$log" >&2
    return 1
  fi
}

failed=0
running=0
for item in "${todo[@]}"; do
  if [ $running -ge 2 ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  build_one "$item" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ $failed -eq 0 ] || exit 1
echo "win-x64 dependencies in $prefix ($((SECONDS - start)) s)"
