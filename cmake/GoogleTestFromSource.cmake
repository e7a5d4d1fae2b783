# GoogleTest for builds whose target has no installed copy: the Windows cross
# build and the 32-bit Linux build. ZORV_GTEST_SOURCE_DIR names the sources
# (Debian's googletest package puts them in /usr/src/googletest); nothing is
# downloaded. The result offers the same GTest::gtest and GTest::gtest_main
# targets as find_package(GTest).
if(NOT EXISTS ${ZORV_GTEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "ZORV_GTEST_SOURCE_DIR=${ZORV_GTEST_SOURCE_DIR} holds no GoogleTest sources "
    "(on Debian: apt-get install googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_build_tests OFF CACHE BOOL "" FORCE)
set(gtest_build_samples OFF CACHE BOOL "" FORCE)
# GoogleTest brings its own Win32 locking on Windows.
if(WIN32)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
endif()
# Our libraries are shared; GoogleTest is linked statically into each test.
set(BUILD_SHARED_LIBS OFF)
# SYSTEM: our warning flags, with -Werror, do not apply to GoogleTest's headers.
add_subdirectory(${ZORV_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
