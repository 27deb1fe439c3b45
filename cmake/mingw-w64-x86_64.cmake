# Cross build for win-x64 with Debian's MinGW-w64 compilers.
#
# The -posix compilers give std::thread (winpthreads); libgcc, libstdc++ and winpthreads are
# linked statically, so the executables run on a bare Windows (or under wine) without DLLs
# beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10)

set(ZM_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZM_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ZM_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZM_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the MinGW sysroot and from the prefix of the dependencies
# built by tools/windows/build-deps.sh; never from the build machine's own /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${ZM_MINGW_TRIPLET})
if(DEFINED ENV{ZM_WIN_DEPS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{ZM_WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# This libstdc++ (GCC 12) waits on atomics without a futex by a mutex and condition variable
# that its notify does not take: a waiter can miss the wake-up and sleep for good. Under load
# that hangs a std::stop_callback destroyed while a stop runs it on another thread (every
# condition_variable_any wait with a stop token does so), which waits on a binary semaphore.
# POSIX semaphores (winpthreads) serve std::counting_semaphore instead; the library's
# documented switch for it changes no ABI that this build shares with prebuilt code.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
