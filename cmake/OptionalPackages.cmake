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

# zorv_find_tool_packages(OUT)
# Finds what zorvcat and zorv-bench need beside the libraries (CLI11, the
# crypto library of OpenSSL); OUT lists the Debian packages of those missing.
function(zorv_find_tool_packages out)
  find_package(CLI11 CONFIG QUIET)
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  zorv_missing_packages(missing CLI11 libcli11-dev OpenSSL libssl-dev)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
