# Installation rules and package files.
#
# `cmake --install` puts in place: the libraries ZORVAPIs and PELUAPIs (shared
# or static, after ZORV_SHARED_LIBS), their public headers, the zorvcat tool,
# a CMake package (find_package(ZORVAPIs) gives ZORVAPIs::ZORVAPIs and
# ZORVAPIs::PELUAPIs) and the pkg-config files zorvapis.pc and peluapis.pc.
#
# The targets are defined in src/, pelu/ and tools/; everything that only
# matters once they leave the build tree is added to them here.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZORV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZORVAPIs"
  CACHE STRING "Where the CMake package files go, relative to the prefix")
mark_as_advanced(ZORV_INSTALL_CMAKEDIR)

# An include directory named by a plain path under the source or build tree
# cannot be exported, so such entries are marked as build-tree only. Entries
# that already carry a generator expression are left as they are.
function(zorv_mark_build_tree_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    return()
  endif()
  set(marked "")
  foreach(dir IN LISTS dirs)
    if(NOT dir MATCHES "\\$<")
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" NORMALIZE in_build)
      if(in_source OR in_build)
        set(dir "$<BUILD_INTERFACE:${dir}>")
      endif()
    endif()
    list(APPEND marked "${dir}")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${marked}")
endfunction()

# zorv_warnings only carries compile flags for this tree. A static library
# records its private link items as $<LINK_ONLY:...>, which would make the
# export ask for a target that is not installed; it adds nothing to a link.
function(zorv_drop_build_only_links target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  if(libs)
    list(REMOVE_ITEM libs "$<LINK_ONLY:zorv_warnings>")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${libs}")
  endif()
endfunction()

foreach(lib ZORVAPIs PELUAPIs)
  zorv_mark_build_tree_includes(${lib})
  zorv_drop_build_only_links(${lib})
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# Both libraries ship together and share the package version.
set_target_properties(PELUAPIs PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# Installed binaries find the installed shared libraries next to them, so a
# prefix outside the loader's search path works without LD_LIBRARY_PATH.
if(ZORV_SHARED_LIBS AND NOT DEFINED CMAKE_INSTALL_RPATH AND NOT WIN32)
  if(APPLE)
    set(zorv_origin "@loader_path")
  else()
    set(zorv_origin "$ORIGIN")
  endif()
  file(RELATIVE_PATH zorv_bin_to_lib
    "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}"
    "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(ZORVAPIs PELUAPIs PROPERTIES INSTALL_RPATH "${zorv_origin}")
  if(TARGET zorvcat)
    set_target_properties(zorvcat PROPERTIES INSTALL_RPATH "${zorv_origin}/${zorv_bin_to_lib}")
  endif()
endif()

install(TARGETS ZORVAPIs PELUAPIs EXPORT ZORVAPIsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/ZORVAPIs.h
    ${PROJECT_SOURCE_DIR}/pelu/include/PELUAPIs.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(TARGET zorvcat)
  install(TARGETS zorvcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/zorvcat.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()
# The Wireshark dissector, where Wireshark looks for Lua plugins of all users
# (with the prefix /usr; elsewhere copy it to ~/.local/lib/wireshark/plugins).
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/zorv.lua
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT Runtime)
endif()

# What linking C++ adds to linking C with this toolchain (for GCC: stdc++
# and m). A C program that links the static libraries needs it.
set(ZORV_CXX_RUNTIME_LIBS "")
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT lib MATCHES "^-")
    list(APPEND ZORV_CXX_RUNTIME_LIBS "${lib}")
  endif()
endforeach()
list(REMOVE_DUPLICATES ZORV_CXX_RUNTIME_LIBS)

# CMake package.
install(EXPORT ZORVAPIsTargets
  NAMESPACE ZORVAPIs::
  DESTINATION ${ZORV_INSTALL_CMAKEDIR}
  COMPONENT Development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ZORVAPIsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ZORVAPIsConfig.cmake
  INSTALL_DESTINATION ${ZORV_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/ZORVAPIsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/package/ZORVAPIsConfig.cmake
    ${PROJECT_BINARY_DIR}/package/ZORVAPIsConfigVersion.cmake
  DESTINATION ${ZORV_INSTALL_CMAKEDIR} COMPONENT Development)

# pkg-config files.
#
# A shared library brings its own dependencies at run time, so threads are
# only needed for static linking (Libs.private). A static install has no
# shared library to fall back on: plain `pkg-config --libs` must then name
# threads and the C++ runtime too, since a C program is linked by the C driver.
set(ZORV_PC_THREADS "${CMAKE_THREAD_LIBS_INIT}")
set(ZORV_PC_CXX_RUNTIME "")
foreach(lib IN LISTS ZORV_CXX_RUNTIME_LIBS)
  if(IS_ABSOLUTE "${lib}")
    string(APPEND ZORV_PC_CXX_RUNTIME " ${lib}")
  else()
    string(APPEND ZORV_PC_CXX_RUNTIME " -l${lib}")
  endif()
endforeach()
if(ZORV_SHARED_LIBS)
  set(ZORV_PC_LIBS_EXTRA "")
  set(ZORV_PC_LIBS_PRIVATE "${ZORV_PC_THREADS}")
else()
  string(STRIP "${ZORV_PC_THREADS} ${ZORV_PC_CXX_RUNTIME}" ZORV_PC_LIBS_EXTRA)
  # Winsock, which the UDP sessions of a static PELUAPIs call on Windows.
  if(WIN32)
    string(APPEND ZORV_PC_LIBS_EXTRA " -lws2_32")
  endif()
  set(ZORV_PC_LIBS_PRIVATE "")
endif()
if(ZORV_PC_LIBS_EXTRA)
  string(PREPEND ZORV_PC_LIBS_EXTRA " ")
endif()
# PELUAPIs links libgcrypt; a static PELUAPIs needs it on every link.
if(ZORV_SHARED_LIBS)
  set(ZORV_PC_PELU_GCRYPT "")
  set(ZORV_PC_PELU_GCRYPT_PRIVATE " -lgcrypt")
else()
  set(ZORV_PC_PELU_GCRYPT " -lgcrypt")
  set(ZORV_PC_PELU_GCRYPT_PRIVATE "")
endif()
# Definitions that users of a library must compile with (for instance how a
# static library is linked on Windows) go into Cflags as well.
foreach(lib ZORVAPIs PELUAPIs)
  set(ZORV_PC_${lib}_DEFINES "")
  get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
  if(defs)
    foreach(def IN LISTS defs)
      if(NOT def MATCHES "\\$<")
        string(APPEND ZORV_PC_${lib}_DEFINES " -D${def}")
      endif()
    endforeach()
  endif()
endforeach()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(ZORV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(ZORV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()

# The prefix is only known for sure at install time (`cmake --install
# --prefix DIR`), so the files are filled in two steps: everything else now,
# the prefix when installing. ZORV_PC_PREFIX stands for itself until then.
set(ZORV_PC_PREFIX "@ZORV_PC_PREFIX@")
foreach(pc zorvapis peluapis)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/package/${pc}.pc.in @ONLY)
  install(CODE "
    set(ZORV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/package/${pc}.pc.in\"
      \"${PROJECT_BINARY_DIR}/package/${pc}.pc\" @ONLY)"
    COMPONENT Development)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endforeach()
