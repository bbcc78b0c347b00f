# custom_operator_example: a Fortran program that solves with its own operator through libquorl_fortran.
add_executable(custom_operator_example ${CMAKE_CURRENT_LIST_DIR}/custom_operator.f90)
set_target_properties(custom_operator_example PROPERTIES
  LINKER_LANGUAGE Fortran
  Fortran_MODULE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/custom_operator_modules)
target_compile_options(custom_operator_example PRIVATE -Wall -Wextra)
target_link_libraries(custom_operator_example PRIVATE quorl_fortran MPI::MPI_Fortran)

if(QUORL_BUILD_TESTS)
  enable_testing()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(QUORL_MPIEXEC NAMES mpiexec mpirun REQUIRED)
  # Standard inputs and configuration files (the table is in the script), at 1, 2 and 4 ranks.
  foreach(case no_config unreadable_config gmres_two_steps exact_preconditioner method_none bgmres gcrodr_right
               richardson no_unknowns help version bad_input)
    foreach(np 1 2 4)
      set(name custom_operator_example_${case}_np${np})
      add_test(NAME ${name}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/custom_operator_example.py ${QUORL_MPIEXEC}
                $<TARGET_FILE:custom_operator_example> ${np} ${case} ${CMAKE_CURRENT_BINARY_DIR}/runs/${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT 300 PROCESSORS ${np}
        ENVIRONMENT "${QUORL_TEST_ENV}")
    endforeach()
  endforeach()
endif()
