# cmake -DDEF=<file.def> -DDLL=<name.dll> -P def_library_line.cmake
# GNU ld writes a module-definition file without a LIBRARY line; tools that
# make an import library from it (dlltool, llvm-dlltool, MSVC's lib) then do
# not know the DLL's name. The line is put first.
file(READ "${DEF}" body)
if(NOT body MATCHES "^LIBRARY ")
  file(WRITE "${DEF}" "LIBRARY \"${DLL}\"\n${body}")
endif()
