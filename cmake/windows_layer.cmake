# The Windows platform layer alone, cross-built with mingw-w64 (preset
# "windows-layer") and tested under wine. It needs Abseil and GoogleTest
# only: Abseil from its source beside the project (the same release as
# Debian's libabsl-dev), GoogleTest from Debian's googletest sources.
set(MONITOR_ABSEIL_SOURCE "${PROJECT_SOURCE_DIR}/../shared/third_party/abseil-cpp"
    CACHE PATH "Abseil source tree for the Windows cross-build")
if(NOT EXISTS "${MONITOR_ABSEIL_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR
    "Abseil source not found at ${MONITOR_ABSEIL_SOURCE}: the Windows layer "
    "build expects it at ../shared/third_party/abseil-cpp beside the project "
    "root (or set MONITOR_ABSEIL_SOURCE).")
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
