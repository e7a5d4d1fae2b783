# zorv_windows_dll(<target> <description>)
# What a Windows DLL of this project gets beside its link (called where the
# target is defined, as POST_BUILD steps must be):
# - a LIBRARY line in the .def file that GNU ld writes without one, so that
#   dlltool, llvm-dlltool and MSVC's lib know the DLL's name;
# - a version resource with the project's version;
# - outside Debug builds: stripped, with the debug information in
#   <name>.dll.debug beside it, which debuggers find through a debug link.
function(zorv_windows_dll lib description)
  set(dir $<TARGET_FILE_DIR:${lib}>)
  add_custom_command(TARGET ${lib} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDEF=${dir}/${lib}.def -DDLL=${lib}.dll
      -P ${PROJECT_SOURCE_DIR}/cmake/def_library_line.cmake
    VERBATIM)

  set(ZORV_RC_NAME ${lib})
  set(ZORV_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${lib}_version.rc @ONLY)
  target_sources(${lib} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${lib}_version.rc)

  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_custom_command(TARGET ${lib} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${lib}> $<TARGET_FILE:${lib}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${lib}>.debug
        $<TARGET_FILE:${lib}>
      VERBATIM)
  endif()
endfunction()
