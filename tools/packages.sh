# Sourced by the build and test scripts: the Debian packages that each part of the build needs.

# The Linux build (lld links the sanitizer build), its tests (nginx, squid as a forward proxy,
# Xvfb for the window, the mkfs tools and FUSE drivers of the exFAT, FAT32 and NTFS images that
# the drive tests mount) and the window's QML modules.
ZM_LINUX_PACKAGES=(g++ lld cmake ninja-build pkg-config zstd nginx-light squid openssl curl
  libzstd-dev libssl-dev libsodium-dev libcurl4-openssl-dev libarchive-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev desktop-file-utils
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-dialogs qml6-module-qtquick-window
  qml6-module-qtquick-templates qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qtqml-workerscript qml6-module-qt-labs-folderlistmodel qml6-module-qttest
  libgl1-mesa-dri fonts-dejavu-core xvfb xauth imagemagick
  exfatprogs exfat-fuse dosfstools fusefat ntfs-3g)

# The libFuzzer targets (tests/fuzz).
ZM_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# The win-x64 build: the -posix cross compilers (std::thread), wine for the tests and Xvfb for the
# window's tests under it, GoogleTest's sources, and what building the dependencies from Debian's
# source packages needs.
ZM_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 xvfb googletest
  cmake ninja-build nginx-light openssl autoconf automake libtool make dpkg-dev util-linux xz-utils)

# Load beside the tests for tools/stress-tests.sh (not needed by the build or CI).
ZM_STRESS_PACKAGES=(stress-ng)
