# What the Windows build adds to the libraries of src/ and pelu/; included
# from the top level once those targets exist.
#
# - The DLLs are named ZORVAPIs.dll and PELUAPIs.dll (no "lib" prefix), with
#   GNU import libraries libZORVAPIs.dll.a and libPELUAPIs.dll.a, and a
#   module-definition file each (ZORVAPIs.def) from which MSVC's `lib /def`
#   makes an import library for Visual C++ users.
# - Each DLL exports only what its header marks ZORV_API / PELU_API: GNU ld
#   exports nothing else once anything is marked dllexport, and --exclude-libs
#   keeps the statically linked runtime out of the table.
# - cmake/WindowsDll.cmake adds what must be set where each DLL is defined:
#   the LIBRARY line of the .def file, the version resource, stripping.
# - ZORVAPIs.dll goes without the C runtime's start-up code: the library does
#   nothing when it is loaded, and without that code no runtime piece (TLS
#   callbacks, winpthread, mingw's printf) is linked in. Its entry point is
#   DllMain itself.
include(GNUInstallDirs)

if(ZORV_SHARED_LIBS)
  foreach(lib ZORVAPIs PELUAPIs)
    set_target_properties(${lib} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
    target_link_options(${lib} PRIVATE
      "LINKER:--output-def,$<TARGET_FILE_DIR:${lib}>/${lib}.def"
      "LINKER:--exclude-libs,ALL")
    install(FILES $<TARGET_FILE_DIR:${lib}>/${lib}.def
      DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
      install(FILES $<TARGET_FILE:${lib}>.debug
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    endif()
  endforeach()

  target_link_options(ZORVAPIs PRIVATE -nostartfiles "LINKER:--entry,_DllMain@12"
    "LINKER:--disable-auto-import" "LINKER:--disable-runtime-pseudo-reloc")
endif()
