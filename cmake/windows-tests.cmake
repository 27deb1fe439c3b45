# GoogleTest and GoogleMock for the win-x64 tests, built from the sources that Debian's
# googletest package ships, under the target names that find_package(GTest) gives on Linux.
set(ZM_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS "${ZM_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "no GoogleTest sources in ${ZM_GTEST_SOURCE}: install the googletest package")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory("${ZM_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest 1.11 and later name these aliases themselves.
foreach(target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()

# Built on Linux, the test programs run under wine (ctest and test discovery alike), in a
# wine prefix that belongs to this build folder.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${PROJECT_SOURCE_DIR}/tools/windows/wine-run;--root=${CMAKE_BINARY_DIR}/wine" CACHE STRING
      "runs the win-x64 test programs" FORCE)
endif()
