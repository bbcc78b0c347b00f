# libquorl_c: the whole library behind C entry points. Its own option store stays inside: everything is hidden
# but the entry points of quorl_c.h. C programs link QUORL::quorl_c and include quorl_c.h.
add_library(quorl_c SHARED ${CMAKE_CURRENT_LIST_DIR}/quorl_c.cpp)
add_library(QUORL::quorl_c ALIAS quorl_c)
target_include_directories(quorl_c PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/QUORL>)
target_compile_features(quorl_c PRIVATE cxx_std_17)
set_target_properties(quorl_c PROPERTIES PUBLIC_HEADER ${CMAKE_CURRENT_LIST_DIR}/quorl_c.h)
quorl_export_only(quorl_c ${CMAKE_CURRENT_LIST_DIR}/quorl_c.map)
target_link_libraries(quorl_c PUBLIC MPI::MPI_C PRIVATE QUORL::quorl)
install(TARGETS quorl_c EXPORT QUORLTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QUORL)

if(QUORL_BUILD_TESTS)
  enable_testing()
  find_program(QUORL_MPIEXEC NAMES mpiexec mpirun REQUIRED)
  set(quorl_c_env "${QUORL_TEST_ENV}:alloc_dealloc_mismatch=1")
  add_test(NAME quorl_c_exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:quorl_c> -DHEADER=${CMAKE_CURRENT_LIST_DIR}/quorl_c.h
            -DNM=${CMAKE_NM} -P ${PROJECT_SOURCE_DIR}/tests/check_c_exports.cmake)
  # The entry points called from C: user-operator solves, ownership, the Schwarz road with GenEO.
  add_executable(test_c_binding_mpi ${PROJECT_SOURCE_DIR}/tests/test_c_binding_mpi.c)
  target_link_libraries(test_c_binding_mpi PRIVATE quorl_c m)
  target_compile_options(test_c_binding_mpi PRIVATE -Wall -Wextra -pedantic)
  set_target_properties(test_c_binding_mpi PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  foreach(np 1 2 4)
    add_test(NAME test_c_binding_mpi_np${np}
      COMMAND ${QUORL_MPIEXEC} -n ${np} --oversubscribe $<TARGET_FILE:test_c_binding_mpi>)
    set_tests_properties(test_c_binding_mpi_np${np} PROPERTIES TIMEOUT 300 PROCESSORS ${np}
      ENVIRONMENT "${quorl_c_env}")
  endforeach()
  # Installed, the binding is found by a C program through find_package(QUORL). Not with the sanitizers: the
  # program, built without them, could not load the library built with them.
  if(NOT QUORL_SANITIZE)
    add_test(NAME quorl_c_install
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/quorl_c_install -DMPIEXEC=${QUORL_MPIEXEC}
              -DCONSUMER=c_consumer -DPROGRAM=quorl_c_consumer
              -P ${PROJECT_SOURCE_DIR}/tests/check_consumer_install.cmake)
    set_tests_properties(quorl_c_install PROPERTIES TIMEOUT 300 ENVIRONMENT "${quorl_c_env}")
  endif()
endif()
