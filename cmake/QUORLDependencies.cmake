# Imported targets for the sparse direct solver and the eigensolver, which ship no CMake config, and the choice
# of OpenBLAS build for QUORL's own targets.
#
# MUMPS: the build with the SCOTCH orderings (Debian's libmumps-ptscotch-dev: dmumps_ptscotch,
# mumps_common_ptscotch, pord_ptscotch) is preferred; without it the plain build (libmumps-dev), whose
# automatic ordering then picks PORD. Both use the same headers; only one of them is ever linked.
# -DQUORL_MUMPS_FLAVOUR=ptscotch or plain asks for one; the installed package config passes on the one
# QUORL was built with.
#
# OpenBLAS (QUORL's own build only): MUMPS, ScaLAPACK and ARPACK load libblas.so.3 and liblapack.so.3, which
# Debian's alternatives usually point at the pthread OpenBLAS; that one takes a lock in every call even on one
# thread, and MUMPS's solve makes a few BLAS calls per node of its elimination tree. Where the serial OpenBLAS
# (libopenblas0-serial) is installed, BLAS_LIBRARIES and LAPACK_LIBRARIES name its libopenblas.so.0,
# liblapack.so.3 and libblas.so.3 by path and its directory goes into the run path of the programs and of the
# installed binding libraries: the loader takes those three sonames from there first, and every library that
# asks for them by soname shares the same copies, so a process holds one OpenBLAS. The machine's alternatives
# stay untouched. -DQUORL_OPENBLAS_FLAVOUR=system keeps what find_package(BLAS) found.

# quorl_find_mumps(flavour suffix): QUORL_MUMPS_LIBRARIES holds the flavour's three libraries when all exist.
function(quorl_find_mumps flavour suffix)
  find_library(QUORL_${flavour}_DMUMPS_LIBRARY dmumps${suffix})
  find_library(QUORL_${flavour}_MUMPS_COMMON_LIBRARY mumps_common${suffix})
  find_library(QUORL_${flavour}_PORD_LIBRARY pord${suffix})
  if(QUORL_${flavour}_DMUMPS_LIBRARY AND QUORL_${flavour}_MUMPS_COMMON_LIBRARY AND QUORL_${flavour}_PORD_LIBRARY)
    set(QUORL_MUMPS_LIBRARIES ${QUORL_${flavour}_DMUMPS_LIBRARY} ${QUORL_${flavour}_MUMPS_COMMON_LIBRARY}
        ${QUORL_${flavour}_PORD_LIBRARY} PARENT_SCOPE)
  else()
    unset(QUORL_MUMPS_LIBRARIES PARENT_SCOPE)
  endif()
endfunction()

if(NOT TARGET QUORL::mumps)
  find_path(QUORL_MUMPS_INCLUDE_DIR dmumps_c.h PATH_SUFFIXES mumps)
  if(QUORL_MUMPS_FLAVOUR AND NOT QUORL_MUMPS_FLAVOUR MATCHES "^(ptscotch|plain)$")
    message(FATAL_ERROR "QUORL_MUMPS_FLAVOUR is ptscotch, plain or empty, not ${QUORL_MUMPS_FLAVOUR}")
  endif()
  unset(QUORL_MUMPS_LIBRARIES)
  if(NOT QUORL_MUMPS_FLAVOUR STREQUAL "plain")
    quorl_find_mumps(PTSCOTCH _ptscotch)
    set(QUORL_MUMPS_FLAVOUR_FOUND ptscotch)
  endif()
  if(NOT QUORL_MUMPS_LIBRARIES AND NOT QUORL_MUMPS_FLAVOUR STREQUAL "ptscotch")
    quorl_find_mumps(PLAIN "")
    set(QUORL_MUMPS_FLAVOUR_FOUND plain)
  endif()
  if(NOT QUORL_MUMPS_INCLUDE_DIR OR NOT QUORL_MUMPS_LIBRARIES)
    message(FATAL_ERROR "MUMPS (dmumps) not found: install libmumps-ptscotch-dev or libmumps-dev")
  endif()
  if(QUORL_MUMPS_FLAVOUR_FOUND STREQUAL "ptscotch")
    message(STATUS "QUORL: MUMPS with SCOTCH orderings (dmumps_ptscotch)")
  else()
    message(STATUS "QUORL: plain MUMPS (dmumps), automatic ordering without SCOTCH or METIS; "
                   "libmumps-ptscotch-dev gives SCOTCH")
  endif()
  add_library(QUORL::mumps INTERFACE IMPORTED)
  # QUORL_MUMPS_PTSCOTCH is 1 when MUMPS has the SCOTCH and PT-SCOTCH orderings.
  string(COMPARE EQUAL "${QUORL_MUMPS_FLAVOUR_FOUND}" ptscotch _quorl_ptscotch)
  set_target_properties(QUORL::mumps PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QUORL_MUMPS_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "QUORL_MUMPS_PTSCOTCH=$<BOOL:${_quorl_ptscotch}>"
    INTERFACE_LINK_LIBRARIES "${QUORL_MUMPS_LIBRARIES}")
  unset(_quorl_ptscotch)
endif()

if(PROJECT_NAME STREQUAL "QUORL" AND NOT QUORL_OPENBLAS_FLAVOUR STREQUAL "system")
  find_file(QUORL_SERIAL_OPENBLAS_LIBRARY libopenblas.so.0 NO_DEFAULT_PATH
            PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial /usr/lib/openblas-serial)
  if(QUORL_SERIAL_OPENBLAS_LIBRARY)
    get_filename_component(_quorl_serial_dir "${QUORL_SERIAL_OPENBLAS_LIBRARY}" DIRECTORY)
  endif()
  if(QUORL_SERIAL_OPENBLAS_LIBRARY AND EXISTS "${_quorl_serial_dir}/libblas.so.3"
     AND EXISTS "${_quorl_serial_dir}/liblapack.so.3")
    message(STATUS "QUORL: serial OpenBLAS (${_quorl_serial_dir})")
    # Kept even where the linker drops unused libraries: a program that calls no LAPACK routine still loads
    # liblapack.so.3 through MUMPS and must find it here.
    set(BLAS_LIBRARIES "-Wl,--push-state,--no-as-needed" "${QUORL_SERIAL_OPENBLAS_LIBRARY}"
        "${_quorl_serial_dir}/libblas.so.3" "${_quorl_serial_dir}/liblapack.so.3" "-Wl,--pop-state")
    set(LAPACK_LIBRARIES "${BLAS_LIBRARIES}")
    list(APPEND CMAKE_INSTALL_RPATH "${_quorl_serial_dir}")
  else()
    message(STATUS "QUORL: serial OpenBLAS not found (libopenblas0-serial), BLAS: ${BLAS_LIBRARIES}")
  endif()
  unset(_quorl_serial_dir)
endif()

if(NOT TARGET QUORL::arpack)
  find_library(QUORL_ARPACK_LIBRARY arpack)
  if(NOT QUORL_ARPACK_LIBRARY)
    message(FATAL_ERROR "ARPACK not found: install libarpack2-dev")
  endif()
  add_library(QUORL::arpack INTERFACE IMPORTED)
  set_target_properties(QUORL::arpack PROPERTIES INTERFACE_LINK_LIBRARIES "${QUORL_ARPACK_LIBRARY}")
endif()
