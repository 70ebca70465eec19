# The Windows platform layer alone, cross-built with mingw-w64 (preset
# "windows-layer") and tested under wine. It needs Abseil and GoogleTest
# only: Abseil from its source beside the project (the same release as
# Debian's libabsl-dev), GoogleTest from Debian's googletest sources.
set(_abseil_default "${PROJECT_SOURCE_DIR}/../shared/third_party/abseil-cpp")
if(NOT EXISTS "${_abseil_default}/CMakeLists.txt")
  # A clone made elsewhere (a CI scratch directory) finds it beside the local
  # checkout it was cloned from.
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" remote get-url origin
                  OUTPUT_VARIABLE _origin OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(_origin AND IS_DIRECTORY "${_origin}"
     AND EXISTS "${_origin}/../shared/third_party/abseil-cpp/CMakeLists.txt")
    get_filename_component(_abseil_default
      "${_origin}/../shared/third_party/abseil-cpp" ABSOLUTE)
  endif()
endif()
set(MONITOR_ABSEIL_SOURCE "${_abseil_default}"
    CACHE PATH "Abseil source tree for the Windows cross-build")
if(NOT EXISTS "${MONITOR_ABSEIL_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR
    "Abseil source not found at ${MONITOR_ABSEIL_SOURCE}: the Windows layer "
    "build expects it at ../shared/third_party/abseil-cpp beside the project "
    "root or beside the checkout it was cloned from (or set "
    "MONITOR_ABSEIL_SOURCE).")
endif()
set(MONITOR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(NOT EXISTS "${MONITOR_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest source not found at ${MONITOR_GTEST_SOURCE}: "
                      "install Debian's googletest package (scripts/bootstrap.sh).")
endif()

set(ABSL_PROPAGATE_CXX_STD ON)
set(ABSL_ENABLE_INSTALL OFF)
add_subdirectory(${MONITOR_ABSEIL_SOURCE} absl EXCLUDE_FROM_ALL)
set(INSTALL_GTEST OFF)
set(gtest_force_shared_crt ON)
add_subdirectory(${MONITOR_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
add_compile_options(-Wall -Wextra)
enable_testing()
add_subdirectory(src/platform)
add_subdirectory(tests/unit/platform)
