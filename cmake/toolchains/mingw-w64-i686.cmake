# Cross build for 32-bit x86 Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
#
# The posix-threads variant of the compiler is used because PELUAPIs and the
# tests rely on std::thread, std::mutex and std::condition_variable, which the
# win32-threads variant of GCC 12 lacks. The channel library itself calls Win32
# directly (src/platform/platform_win32.cpp).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZORV_MINGW_TRIPLET i686-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 tools")
set(CMAKE_C_COMPILER ${ZORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZORV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Floating point in SSE2 registers, as on x86-64: with the x87 unit's 80-bit
# intermediates a double product such as 0.6 * 9000 truncates to 5399 instead
# of 5400, and the rate adaptation depends on exact double results. Every x86
# CPU that runs a supported Windows has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# The GCC runtime, libstdc++ and winpthread go into every DLL and executable,
# so the result runs on a bare Windows (or Wine) without mingw's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine with a prefix of their own in the build tree and
# without Wine's debug chatter, which would otherwise land in test output.
# cmake/wine-run.sh creates the prefix on first use.
find_program(ZORV_WINE wine)
if(ZORV_WINE)
  get_filename_component(zorv_wine_run ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${zorv_wine_run} ${CMAKE_BINARY_DIR}/wine-prefix ${ZORV_WINE})
endif()
