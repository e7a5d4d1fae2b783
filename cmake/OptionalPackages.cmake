# zorv_missing_packages(OUT <Package> <debian-package> [<Package> <debian-package>...])
# After find_package calls: OUT lists the Debian packages of those that were
# not found (empty when all were), for a one-line note on what is skipped.
function(zorv_missing_packages out)
  set(missing "")
  while(ARGN)
    list(POP_FRONT ARGN package debian)
    if(NOT ${package}_FOUND)
      list(APPEND missing ${debian})
    endif()
  endwhile()
  list(JOIN missing " " missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
