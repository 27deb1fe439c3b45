#!/usr/bin/env bash
# Installs those of the given Debian packages that are missing (apt-get, as root or with sudo),
# with one look-up of the archive's index for all of them.
#   tools/install-packages.sh [--with-sources] package...
# --with-sources also makes Debian's source packages available to `apt-get source` (a deb-src
# entry beside the existing deb entries), for the win-x64 dependencies.
set -euo pipefail
sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

need_update=0
if [ "${1:-}" = "--with-sources" ]; then
  shift
  # A machine lists its archives in deb822 form (debian.sources, as Debian's images do) or in
  # one-line form (sources.list, as the installer and debootstrap leave it).
  if ! grep -rqs -e '^Types:.*deb-src' -e '^deb-src ' /etc/apt/sources.list.d/ /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: *deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        $sudo_cmd tee /etc/apt/sources.list.d/zm-debian-src.sources >/dev/null
    elif grep -qs '^deb ' /etc/apt/sources.list; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo_cmd tee /etc/apt/sources.list.d/zm-debian-src.list >/dev/null
    else
      echo "no Debian archive in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list to take sources from" >&2
      exit 1
    fi
    need_update=1
  fi
fi

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ] || exit 0
$sudo_cmd apt-get update -q
[ ${#missing[@]} -gt 0 ] || exit 0
echo "installing: ${missing[*]}"
# -q, not -qq: the callers keep this output in a log, and its "Get:" and "Setting up" lines are
# what their progress line counts.
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
