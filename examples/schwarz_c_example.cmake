# schwarz_c_example: the grid problem solved through the C binding, whose entry points are compiled in.
add_executable(schwarz_c_example ${CMAKE_CURRENT_LIST_DIR}/schwarz_c_example.c ${CMAKE_CURRENT_LIST_DIR}/generate_c.c
                                 ${PROJECT_SOURCE_DIR}/interface/quorl_c.cpp)
target_include_directories(schwarz_c_example PRIVATE ${PROJECT_SOURCE_DIR}/interface)
target_link_libraries(schwarz_c_example PRIVATE QUORL::quorl m)
set_target_properties(schwarz_c_example PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
target_compile_options(schwarz_c_example PRIVATE $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -pedantic>)

if(NOT QUORL_BUILD_TESTS)
  return()
endif()
enable_testing()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(QUORL_MPIEXEC NAMES mpiexec mpirun REQUIRED)
set(QUORL_C_EXAMPLE_ENV "${QUORL_TEST_ENV}:alloc_dealloc_mismatch=1")

# schwarz_c_example_test(name RANKS n STATUS s [CHECKS flags...] ARGS words...): one run on n processes,
# checked by schwarz_example's driver against its model of the problem.
function(schwarz_c_example_test name)
  grid_example_test(schwarz_c_example ${name} ENV_VAR QUORL_C_EXAMPLE_ENV ${ARGN})
endfunction()

# schwarz_c_example_agrees(name RANKS n ARGS words...): schwarz_example and schwarz_c_example on the same
# problem print the same boxes, iteration count and residual lines.
function(schwarz_c_example_agrees name)
  cmake_parse_arguments(T "" "RANKS" "ARGS" ${ARGN})
  set(name schwarz_c_example_agrees_${name}_np${T_RANKS})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/schwarz_c_example_agree.py ${QUORL_MPIEXEC}
            $<TARGET_FILE:schwarz_example> $<TARGET_FILE:schwarz_c_example> ${T_RANKS} -- ${T_ARGS})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QUORL_C_EXAMPLE_ENV}" TIMEOUT 300
                       PROCESSORS ${T_RANKS} LABELS schwarz_example)
endfunction()

set(c_small -Nx 30 -Ny 20 -quorl_verbosity 1)
set(c_two_level -quorl_verbosity 2 -quorl_schwarz_coarse_correction)

# One process: always a direct solve.
schwarz_c_example_test(default RANKS 1 STATUS 0)
schwarz_c_example_test(three_rhs_lower_triangle RANKS 1 STATUS 0 ARGS ${c_small} -generate_random_rhs 3 -symmetric_csr 1)
schwarz_c_example_test(schwarz_method_none RANKS 1 STATUS 0 ARGS ${c_small} -quorl_schwarz_method none)

# Several processes, one level and two levels.
schwarz_c_example_test(default RANKS 4 STATUS 0 ARGS -quorl_verbosity 1)
foreach(case cg:1 bfbcg:3 gcrodr:2)
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 method)
  list(GET case 1 rhs)
  schwarz_c_example_test(${method} RANKS 4 STATUS 0
    ARGS ${c_small} -quorl_krylov_method ${method} -quorl_schwarz_method asm -quorl_recycle 4 -generate_random_rhs ${rhs})
endforeach()
schwarz_c_example_test(dump RANKS 2 STATUS 0 CHECKS --dump ARGS -Nx 12 -Ny 9 -overlap 2)
schwarz_c_example_test(strips RANKS 3 STATUS 0 ARGS ${c_small} -overlap 2)
schwarz_c_example_test(geneo_default RANKS 4 STATUS 0 CHECKS --coarse 10
  ARGS ${c_two_level} deflated -quorl_geneo_nu 10)
schwarz_c_example_test(geneo_lower_triangle_bgmres RANKS 4 STATUS 0 CHECKS --coarse 3
  ARGS ${c_small} ${c_two_level} deflated -quorl_geneo_nu 3 -symmetric_csr 1 -quorl_krylov_method bgmres -generate_random_rhs 3)
schwarz_c_example_test(geneo_nonuniform RANKS 4 STATUS 0 CHECKS --coarse 0
  ARGS ${c_small} ${c_two_level} balanced -quorl_geneo_nu 4 -nonuniform 1)
schwarz_c_example_test(ones_balanced_cg RANKS 4 STATUS 0 CHECKS --coarse 1
  ARGS ${c_small} ${c_two_level} balanced -quorl_krylov_method cg)
schwarz_c_example_test(ones_negative_geneo_nu RANKS 2 STATUS 0 CHECKS --coarse 1
  ARGS ${c_small} ${c_two_level} deflated -quorl_geneo_nu=-3)
schwarz_c_example_test(too_few_iterations RANKS 4 STATUS 1 CHECKS --reason residual ARGS ${c_small} -quorl_max_it 3)
# An infinite damping factor leaves residuals that are not a number.
schwarz_c_example_test(nan_residual RANKS 2 STATUS 1 CHECKS --reason residual
  ARGS ${c_small} -quorl_krylov_method richardson -quorl_richardson_damping_factor inf -quorl_max_it 3)

# Input refused before any work, as schwarz_example refuses it.
grid_example_failures(schwarz_c_example input ENV_VAR QUORL_C_EXAMPLE_ENV
             CASES "negative_rhs_count:1:-generate_random_rhs=-1:Invalid number of random right-hand sides"
             "too_many_rhs:2:-generate_random_rhs=65536"
             "empty_subdomain:2:-Ny=1"
             "no_grid:1:-Nx=0"
             "no_overlap:2:-overlap=0"
             "negative_overlap:1:-overlap=-1"
             "one_sided_neighbours:9:-Nx=10,-Ny=10,-overlap=3"
             "index_overflow:2:-Nx=2147483647"
             "overlap_overflow:1:-overlap=2147483647:the overlap 2147483647 is too large"
             "entry_overflow:1:-Nx=100000,-Ny=100000")
grid_example_failures(schwarz_c_example memory ENV_VAR QUORL_C_EXAMPLE_ENV
                      CASES "one_rank_short:2:${one_rank_short}:1:450000")

# The same results as schwarz_example.
if(TARGET schwarz_example)
  schwarz_c_example_agrees(one_process RANKS 1 ARGS ${c_small})
  schwarz_c_example_agrees(one_level RANKS 4 ARGS ${c_small} -quorl_krylov_method cg -quorl_schwarz_method asm)
  schwarz_c_example_agrees(geneo RANKS 4 ARGS ${c_small} ${c_two_level} deflated -quorl_geneo_nu 4)
  schwarz_c_example_agrees(ones RANKS 2 ARGS ${c_small} ${c_two_level} additive)
endif()
