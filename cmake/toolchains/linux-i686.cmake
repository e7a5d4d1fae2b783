# 32-bit x86 Linux build on an x86-64 Debian host (g++-multilib). The host
# runs the result natively, so this is not treated as cross-compiling; the
# libraries the build looks for (GoogleTest) must be i386 ones or be built
# from source (ZORV_GTEST_SOURCE_DIR).
# SSE2 floating point, as on x86-64: x87's 80-bit intermediates would make
# double products such as 0.6 * 9000 truncate to 5399 instead of 5400.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Look for i386 libraries, never the host's x86-64 ones: optional packages
# (OpenSSL for the soak test) count as missing unless their i386 build is
# installed.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB32_PATHS ON)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
