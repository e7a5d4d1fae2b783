# libgcrypt, the one crypto library of PELUAPIs (its sessions' handshake and
# records). Defines pelu_libgcrypt, an interface target with the header and
# the library of the build's target system:
#  - native builds: the paths from libgcrypt.pc (pkg-config), else the usual
#    search paths;
#  - 32-bit Linux (-m32) and mingw-w64: the toolchain file's search paths
#    (scripts/test-linux32.sh points CMAKE_PREFIX_PATH at unpacked i386
#    headers when the i386 development package is not installed).
# On Windows the run-time DLLs (libgcrypt, libgpg-error) are copied next to
# the build's programs and installed next to PELUAPIs.dll.
include_guard(GLOBAL)

set(zorv_gcrypt_hints_inc "")
set(zorv_gcrypt_hints_lib "")
if(NOT CMAKE_CROSSCOMPILING AND NOT CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(ZORV_GCRYPT_PC QUIET libgcrypt>=1.10)
    set(zorv_gcrypt_hints_inc ${ZORV_GCRYPT_PC_INCLUDE_DIRS})
    set(zorv_gcrypt_hints_lib ${ZORV_GCRYPT_PC_LIBRARY_DIRS})
  endif()
endif()

find_path(ZORV_GCRYPT_INCLUDE_DIR gcrypt.h HINTS ${zorv_gcrypt_hints_inc})
# gcrypt.h includes gpg-error.h, which Debian keeps per architecture.
find_path(ZORV_GPG_ERROR_INCLUDE_DIR gpg-error.h HINTS ${zorv_gcrypt_hints_inc})
find_library(ZORV_GCRYPT_LIBRARY gcrypt HINTS ${zorv_gcrypt_hints_lib})

if(NOT ZORV_GCRYPT_INCLUDE_DIR OR NOT ZORV_GPG_ERROR_INCLUDE_DIR OR NOT ZORV_GCRYPT_LIBRARY)
  if(WIN32)
    set(zorv_gcrypt_package "libgcrypt-mingw-w64-dev")
  elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
    set(zorv_gcrypt_package "libgcrypt20-dev:i386 (or run scripts/test-linux32.sh, which unpacks its headers)")
  else()
    set(zorv_gcrypt_package "libgcrypt20-dev")
  endif()
  message(FATAL_ERROR "PELUAPIs needs libgcrypt 1.10 or later for this target "
    "(gcrypt.h: ${ZORV_GCRYPT_INCLUDE_DIR}, gpg-error.h: ${ZORV_GPG_ERROR_INCLUDE_DIR}, "
    "library: ${ZORV_GCRYPT_LIBRARY}). On Debian install ${zorv_gcrypt_package}, "
    "for instance with scripts/deps.sh.")
endif()

add_library(pelu_libgcrypt INTERFACE)
target_include_directories(pelu_libgcrypt SYSTEM INTERFACE
  ${ZORV_GCRYPT_INCLUDE_DIR} ${ZORV_GPG_ERROR_INCLUDE_DIR})
target_link_libraries(pelu_libgcrypt INTERFACE ${ZORV_GCRYPT_LIBRARY})

if(WIN32)
  # The DLLs the import library stands for, from the toolchain's bin folder.
  set(ZORV_GCRYPT_DLLS "")
  foreach(dll libgcrypt-20.dll libgpg-error-0.dll)
    string(MAKE_C_IDENTIFIER "${dll}" var)
    find_file(ZORV_${var} ${dll} PATH_SUFFIXES bin)
    if(NOT ZORV_${var})
      message(FATAL_ERROR "${dll} not found for the Windows build: install libgcrypt-mingw-w64-dev")
    endif()
    list(APPEND ZORV_GCRYPT_DLLS ${ZORV_${var}})
  endforeach()
  # Programs in the build tree (tests under Wine) find DLLs in their folder.
  file(COPY ${ZORV_GCRYPT_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  include(GNUInstallDirs)
  install(FILES ${ZORV_GCRYPT_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
