# libquorl_fortran: options and Krylov methods only, for MPI and BLAS/LAPACK (no MUMPS, no ARPACK). Its own
# option store stays inside: everything is hidden but the three entry points.
add_library(quorl_fortran SHARED ${CMAKE_CURRENT_LIST_DIR}/quorl_fortran.cpp)
add_library(QUORL::quorl_fortran ALIAS quorl_fortran)
target_include_directories(quorl_fortran PRIVATE ${PROJECT_SOURCE_DIR}/include)
# Only the C interface of MPI: its C++ bindings would be one more library to link.
target_compile_definitions(quorl_fortran PRIVATE QUORL_FORTRAN OMPI_SKIP_MPICXX MPICH_SKIP_MPICXX)
target_compile_features(quorl_fortran PRIVATE cxx_std_17)
quorl_export_only(quorl_fortran ${CMAKE_CURRENT_LIST_DIR}/quorl_fortran.map)
# Its callers are Fortran programs: they get MPI's Fortran part (use mpi) with it.
target_link_libraries(quorl_fortran PRIVATE MPI::MPI_C ${LAPACK_LIBRARIES} ${BLAS_LIBRARIES}
                      INTERFACE MPI::MPI_Fortran)
install(TARGETS quorl_fortran EXPORT QUORLTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(QUORL_BUILD_TESTS)
  enable_testing()
  # Exports exactly the three entry points and carries no Schwarz, MUMPS or ARPACK code.
  add_test(NAME quorl_fortran_exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:quorl_fortran> -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
            -P ${PROJECT_SOURCE_DIR}/tests/check_fortran_exports.cmake)
  # The entry points called as a Fortran program calls them (quorl_test_mpi_main comes from tests/).
  find_program(QUORL_MPIEXEC NAMES mpiexec mpirun REQUIRED)
  add_executable(test_fortran_binding_mpi ${PROJECT_SOURCE_DIR}/tests/test_fortran_binding_mpi.cpp)
  target_link_libraries(test_fortran_binding_mpi PRIVATE quorl_fortran quorl_test_mpi_main)
  foreach(np 1 2 4)
    add_test(NAME test_fortran_binding_mpi_np${np}
      COMMAND ${QUORL_MPIEXEC} -n ${np} --oversubscribe $<TARGET_FILE:test_fortran_binding_mpi>)
    set_tests_properties(test_fortran_binding_mpi_np${np} PROPERTIES TIMEOUT 300 PROCESSORS ${np}
      ENVIRONMENT "${QUORL_TEST_ENV}")
  endforeach()
  # Installed, the binding is found by a Fortran program (no C, no C++) through find_package(QUORL): the
  # example's source on 8 unknowns per process and 2 right-hand sides. Not with the sanitizers: the program,
  # built without them, could not load the library built with them.
  if(NOT QUORL_SANITIZE)
    add_test(NAME quorl_fortran_install
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/quorl_fortran_install -DMPIEXEC=${QUORL_MPIEXEC}
              -DCONSUMER=fortran_consumer -DPROGRAM=quorl_fortran_consumer -DRANKS=2 "-DINPUT=8 2"
              -P ${PROJECT_SOURCE_DIR}/tests/check_consumer_install.cmake)
    set_tests_properties(quorl_fortran_install PROPERTIES TIMEOUT 300 PROCESSORS 2 ENVIRONMENT "${QUORL_TEST_ENV}")
  endif()
endif()
