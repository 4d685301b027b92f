# Read by cpack while it packages. The package's library dependencies come from
# dpkg-shlibdeps run on the programs, the only ELF files in it: CPack's own step would run
# file(1) on each of the several hundred manual and reference pages first, which takes longer
# than the rest of the packaging together.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(_dir "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
  file(MAKE_DIRECTORY "${_dir}/debian")
  file(WRITE "${_dir}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O ${CPACK_ORBELIN_PROGRAMS}
                  WORKING_DIRECTORY "${_dir}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${_err}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
endif()
