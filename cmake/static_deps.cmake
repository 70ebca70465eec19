# The static link form (MONITOR_STATIC_DEPS): gRPC with its own parts (gpr,
# upb, address_sorting, c-ares, re2), protobuf and Abseil come from Debian's
# static archives; OpenSSL, zlib, libyaml, libc and the rest stay shared. The
# agent then skips most of the dynamic loader's work at start (about half of
# its start-up CPU) and the file-backed memory of ~70 shared libraries.
#
# Debian's CMake targets for these libraries name the .so files, so this
# points each of them at the .a beside it: the targets' own dependency
# graph then orders the archives.

# A library named by path (".../libX.so[.N]") or flag ("-lX") as the archive
# of the same name when there is one, else as it is.
function(_monitor_static_archive item out)
  set(archive "")
  if(item MATCHES "^(.*/)lib([^/]+)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}lib${CMAKE_MATCH_2}.a")
  elseif(item MATCHES "^-l(.+)$")
    set(archive "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${CMAKE_MATCH_1}.a")
  endif()
  if(archive AND EXISTS "${archive}")
    set(${out} "${archive}" PARENT_SCOPE)
  else()
    set(${out} "${item}" PARENT_SCOPE)
  endif()
endfunction()

# Points the imported targets of this directory whose names match `pattern`
# at static archives.
function(monitor_link_statically pattern)
  get_directory_property(targets IMPORTED_TARGETS)
  foreach(target IN LISTS targets)
    if(NOT target MATCHES "${pattern}")
      continue()
    endif()
    foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_NONE
                     IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG
                     INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${target} ${property})
      if(NOT items)
        continue()
      endif()
      set(replaced "")
      foreach(item IN LISTS items)
        _monitor_static_archive("${item}" item)
        list(APPEND replaced "${item}")
      endforeach()
      set_property(TARGET ${target} PROPERTY ${property} "${replaced}")
    endforeach()
  endforeach()
endfunction()
