# The win-x64 dependencies: static libraries built by tools/windows/build-deps.sh into one
# prefix, offered under the same target names that the Linux build gets from pkg-config and
# find_package, so the libraries' own CMake files stay the same on both platforms. OpenSSL is
# not used on Windows: SHA-256 and random bytes come from BCrypt, TLS from curl's Schannel.
set(ZM_WIN_DEPS_PREFIX "${PROJECT_SOURCE_DIR}/build-win-deps" CACHE PATH
    "prefix of the static win-x64 dependencies (tools/windows/build-deps.sh)")
if(NOT EXISTS "${ZM_WIN_DEPS_PREFIX}/include/zstd.h")
  message(FATAL_ERROR "no win-x64 dependencies in ${ZM_WIN_DEPS_PREFIX}: run tools/windows/build-deps.sh")
endif()

# One imported static library: name, the file under lib/, compile definitions, system libraries.
function(zm_windows_dependency target file)
  cmake_parse_arguments(ARG "" "" "DEFINES;SYSTEM" ${ARGN})
  set(location "${ZM_WIN_DEPS_PREFIX}/lib/${file}")
  if(NOT EXISTS "${location}")
    message(FATAL_ERROR "${location} is missing: run tools/windows/build-deps.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${location}"
    INTERFACE_INCLUDE_DIRECTORIES "${ZM_WIN_DEPS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_SYSTEM}")
endfunction()

zm_windows_dependency(PkgConfig::ZSTD libzstd.a)
zm_windows_dependency(PkgConfig::SODIUM libsodium.a DEFINES SODIUM_STATIC=1 SYSTEM advapi32)
zm_windows_dependency(PkgConfig::ARCHIVE libarchive_static.a DEFINES LIBARCHIVE_STATIC SYSTEM bcrypt)
zm_windows_dependency(PkgConfig::CURL libcurl.a DEFINES CURL_STATICLIB
  SYSTEM ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi normaliz)
zm_windows_dependency(simdjson::simdjson libsimdjson.a)

# Windows headers in their wide-character form, for Windows 10 and later, without the min/max
# macros and without the old winsock.h that <windows.h> would otherwise pull in.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
  NOMINMAX WIN32_LEAN_AND_MEAN)
