# The dependencies of the Windows cross-build (preset "windows"): static
# libraries for x86_64-w64-mingw32 in a prefix made from Debian's source
# packages. It is used where it lies, never copied into the project: by
# default the project's own prefix, build/windows-deps/prefix, once
# scripts/windows-deps.sh has completed it, else the shared
# ../shared/third_party/mingw-w64-deps/prefix beside the project root, or
# beside the checkout this one was cloned from; the cache variable
# MONITOR_WINDOWS_DEPS names another. The prefix has no code generators:
# protoc and grpc_cpp_plugin are the host's (Debian's, the same versions).
set(_deps_relative "../shared/third_party/mingw-w64-deps/prefix")
set(_deps_default "${PROJECT_SOURCE_DIR}/${_deps_relative}")
set(_deps_own "${PROJECT_SOURCE_DIR}/build/windows-deps/prefix")
if(EXISTS "${_deps_own}/share/monitor-client-deps/BUILD-INFO")
  set(_deps_default "${_deps_own}")
elseif(NOT EXISTS "${_deps_default}/lib/cmake/grpc")
  # A clone made elsewhere (a CI scratch directory) finds it beside the local
  # checkout it was cloned from.
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" remote get-url origin
                  OUTPUT_VARIABLE _origin OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(_origin AND IS_DIRECTORY "${_origin}"
     AND EXISTS "${_origin}/${_deps_relative}/lib/cmake/grpc")
    set(_deps_default "${_origin}/${_deps_relative}")
  endif()
endif()
get_filename_component(_deps_default "${_deps_default}" ABSOLUTE)
set(MONITOR_WINDOWS_DEPS "${_deps_default}"
    CACHE PATH "Prefix of the static mingw-w64 builds of the agent's dependencies")
if(NOT EXISTS "${MONITOR_WINDOWS_DEPS}/lib/cmake/grpc")
  message(FATAL_ERROR
    "The Windows dependencies were not found at ${MONITOR_WINDOWS_DEPS}: the "
    "Windows build expects them at ${_deps_relative} beside the project root "
    "or beside the checkout it was cloned from (or set MONITOR_WINDOWS_DEPS).")
endif()

list(PREPEND CMAKE_FIND_ROOT_PATH "${MONITOR_WINDOWS_DEPS}")
list(PREPEND CMAKE_PREFIX_PATH "${MONITOR_WINDOWS_DEPS}")
set(OPENSSL_ROOT_DIR "${MONITOR_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
# pkg-config (libyaml) looks in the prefix alone; its files are relocatable.
set(ENV{PKG_CONFIG_LIBDIR} "${MONITOR_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The code generators run here, on the build machine.
find_program(MONITOR_HOST_PROTOC protoc REQUIRED)
find_program(MONITOR_HOST_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
set(Protobuf_PROTOC_EXECUTABLE "${MONITOR_HOST_PROTOC}" CACHE FILEPATH "")

# Called after the packages are found: the generator targets the prefix
# lacks, pointing at the host's programs.
macro(monitor_windows_generators)
  if(NOT TARGET protobuf::protoc)
    add_executable(protobuf::protoc IMPORTED)
    set_target_properties(protobuf::protoc PROPERTIES
                          IMPORTED_LOCATION "${MONITOR_HOST_PROTOC}")
  endif()
  if(NOT TARGET gRPC::grpc_cpp_plugin)
    add_executable(gRPC::grpc_cpp_plugin IMPORTED)
    set_target_properties(gRPC::grpc_cpp_plugin PROPERTIES
                          IMPORTED_LOCATION "${MONITOR_HOST_GRPC_CPP_PLUGIN}")
  endif()
endmacro()
