#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, then builds.
#   ./build.sh            into build/: tests and engine with AddressSanitizer and
#                         UndefinedBehaviorSanitizer; then the win-x64 console launcher and its
#                         tests into build-win/ (tools/windows/build.sh --no-test)
#   ./build.sh --release  an optimised build into build-release/ (benchmarks, the launcher)
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config zstd nginx-light openssl
  libzstd-dev libssl-dev libsodium-dev libcurl4-openssl-dev libarchive-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev desktop-file-utils
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-dialogs qml6-module-qtquick-window
  qml6-module-qtquick-templates qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qtqml-workerscript qml6-module-qt-labs-folderlistmodel qml6-module-qttest
  libgl1-mesa-dri fonts-dejavu-core xvfb xauth imagemagick)
tools/install-packages.sh "${packages[@]}"

if [ "${1:-}" = "--release" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_SANITIZE=OFF
  cmake --build build-release
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM_SANITIZE=ON -DZM_BUILD_BENCH=OFF
  cmake --build build
  tools/windows/build.sh --no-test
fi
