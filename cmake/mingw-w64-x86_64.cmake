# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads),
# run under wine. Libraries and CMake packages come from the target's root
# paths only (the mingw-w64 runtime here, the dependency prefix added by
# cmake/windows_deps.cmake), never from the Linux host; programs (protoc,
# grpc_cpp_plugin) from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives before import libraries.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)
# Static: the executables need no DLL but the system's, beside them or
# under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
