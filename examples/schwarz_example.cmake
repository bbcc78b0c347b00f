# schwarz_example: the grid problem solved with the Schwarz preconditioner, one or two levels.
add_executable(schwarz_example ${CMAKE_CURRENT_LIST_DIR}/schwarz_example.cpp)
target_link_libraries(schwarz_example PRIVATE QUORL::quorl)

if(NOT QUORL_BUILD_TESTS)
  return()
endif()
enable_testing()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(QUORL_MPIEXEC NAMES mpiexec mpirun REQUIRED)
set(QUORL_EXAMPLE_ENV "${QUORL_TEST_ENV}")

# grid_example_test(program name RANKS n STATUS s [ENV_VAR variable] [CHECKS flags...] ARGS words...): one run
# of a grid example on n processes, in the environment the named variable holds (QUORL_EXAMPLE_ENV by default),
# registered as <program>_<name>_np<n>; its exit status and printed lines are checked by
# tests/schwarz_example_check.py (see there for the flags).
function(grid_example_test program name)
  cmake_parse_arguments(T "" "RANKS;STATUS;ENV_VAR" "CHECKS;ARGS" ${ARGN})
  if(NOT T_ENV_VAR)
    set(T_ENV_VAR QUORL_EXAMPLE_ENV)
  endif()
  set(name ${program}_${name}_np${T_RANKS})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/schwarz_example_check.py ${QUORL_MPIEXEC}
            $<TARGET_FILE:${program}> ${T_RANKS} ${T_STATUS} ${T_CHECKS} -- ${T_ARGS})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${${T_ENV_VAR}}" TIMEOUT 300
                       PROCESSORS ${T_RANKS} LABELS schwarz_example)
endfunction()

function(schwarz_example_test name)
  grid_example_test(schwarz_example ${name} ${ARGN})
endfunction()

# grid_example_failures(program input|memory [ENV_VAR variable] CASES "name:ranks:word,word[:more]"...): runs
# that must end with status 1 and no residual line, for the reason given:
# - input: the program refuses the words before any work; more, when given, is a text its line must hold;
# - memory: more is "rank:KiB", the address space the process of that rank is limited to; the job ends within a
#   minute with that process's line, whatever the others are doing. Not with the sanitizers, whose shadow
#   memory needs more address space than any such limit leaves.
function(grid_example_failures program reason)
  cmake_parse_arguments(T "" "ENV_VAR" "CASES" ${ARGN})
  if(reason STREQUAL "memory" AND QUORL_SANITIZE)
    return()
  endif()
  if(T_ENV_VAR)
    set(env ENV_VAR ${T_ENV_VAR})
  endif()
  foreach(case ${T_CASES})
    string(REPLACE ":" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 ranks)
    list(GET case 2 words)
    string(REPLACE "," ";" words "${words}")
    list(LENGTH case fields)
    set(checks)
    if(reason STREQUAL "memory")
      list(SUBLIST case 3 2 more)
      set(checks --limit ${more} --timeout 60)
    elseif(fields GREATER 3)
      list(GET case 3 more)
      set(checks --error "${more}")
    endif()
    grid_example_test(${program} ${name} RANKS ${ranks} STATUS 1 ${env} CHECKS --reason ${reason} ${checks}
                      ARGS ${words})
  endforeach()
endfunction()

set(small -Nx 30 -Ny 20 -quorl_verbosity 1)
set(tiny -Nx 12 -Ny 10 -quorl_verbosity 1) # within reach of Jacobi

# One process: direct solve, or the Jacobi-preconditioned Krylov solve with schwarz_method none.
schwarz_example_test(default RANKS 1 STATUS 0)
schwarz_example_test(three_rhs_lower_triangle RANKS 1 STATUS 0 ARGS ${small} -generate_random_rhs 3 -symmetric_csr 1)
schwarz_example_test(dump RANKS 1 STATUS 0 CHECKS --dump ARGS -Nx 12 -Ny 9)
schwarz_example_test(dump_unwritable RANKS 1 STATUS 0 CHECKS --unwritable-dump ARGS -Nx 12 -Ny 9)
foreach(method gmres bgmres cg bcg bfbcg gcrodr bgcrodr)
  schwarz_example_test(jacobi_${method} RANKS 1 STATUS 0
    ARGS ${tiny} -quorl_schwarz_method none -quorl_krylov_method ${method} -quorl_recycle 4 -generate_random_rhs 2)
endforeach()
schwarz_example_test(jacobi_prefix RANKS 1 STATUS 0
  ARGS ${tiny} -prefix p_ -quorl_p_schwarz_method none -quorl_krylov_method cg)
# Jacobi needs far more than 75 iterations on the default grid.
schwarz_example_test(jacobi_default_fails RANKS 1 STATUS 1 CHECKS --reason iterations
  ARGS -quorl_schwarz_method none -quorl_krylov_method cg -quorl_verbosity 1)

# Several processes, one level: the default problem, every Krylov and Schwarz method, storage, a prefix.
schwarz_example_test(default RANKS 4 STATUS 0 ARGS -quorl_verbosity 1)
schwarz_example_test(strips RANKS 3 STATUS 0 ARGS ${small} -overlap 2)
foreach(case gmres:1 bgmres:3 cg:1 bcg:3 bfbcg:3 gcrodr:1 bgcrodr:3)
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 method)
  list(GET case 1 rhs)
  schwarz_example_test(${method} RANKS 4 STATUS 0
    ARGS ${small} -quorl_krylov_method ${method} -quorl_schwarz_method asm -quorl_recycle 4 -generate_random_rhs ${rhs})
endforeach()
foreach(method ras oras soras asm osm)
  schwarz_example_test(${method} RANKS 2 STATUS 0 ARGS ${small} -quorl_schwarz_method ${method} -generate_random_rhs 2)
endforeach()
schwarz_example_test(lower_triangle_dump RANKS 4 STATUS 0 CHECKS --dump ARGS -Nx 12 -Ny 9 -symmetric_csr 1)
schwarz_example_test(dump RANKS 2 STATUS 0 CHECKS --dump ARGS -Nx 12 -Ny 9 -overlap 2)
schwarz_example_test(prefix RANKS 4 STATUS 0
  ARGS ${small} -prefix s_ -quorl_s_krylov_method cg -quorl_s_schwarz_method asm -quorl_s_gmres_restart 5)
schwarz_example_test(statistics RANKS 2 STATUS 0 CHECKS --statistics ARGS -Nx 30 -Ny 20 -quorl_verbosity 4)

# Two levels: GenEO vectors, one vector of ones per process (no or a negative geneo_nu), a different number on
# each process (nonuniform: 4, 3, 6, 1), with every coarse correction, storage, several right-hand sides and a
# prefix. The coarse operator's report gives the number of vectors every process has, or 0.
set(two_level -quorl_verbosity 2 -quorl_schwarz_coarse_correction)
schwarz_example_test(geneo_default RANKS 4 STATUS 0 CHECKS --coarse 10 ARGS ${two_level} deflated -quorl_geneo_nu 10)
schwarz_example_test(geneo_additive RANKS 2 STATUS 0 CHECKS --coarse 4 ARGS ${small} ${two_level} additive -quorl_geneo_nu 4)
schwarz_example_test(geneo_balanced_cg RANKS 4 STATUS 0 CHECKS --coarse 4
  ARGS ${small} ${two_level} balanced -quorl_geneo_nu 4 -quorl_krylov_method cg -quorl_schwarz_method asm)
schwarz_example_test(geneo_lower_triangle_bgmres RANKS 4 STATUS 0 CHECKS --coarse 3
  ARGS ${small} ${two_level} deflated -quorl_geneo_nu 3 -symmetric_csr 1 -quorl_krylov_method bgmres -generate_random_rhs 3)
schwarz_example_test(ones_balanced RANKS 4 STATUS 0 CHECKS --coarse 1 ARGS ${small} ${two_level} balanced)
schwarz_example_test(ones_negative_geneo_nu RANKS 2 STATUS 0 CHECKS --coarse 1
  ARGS ${small} ${two_level} deflated -quorl_geneo_nu=-3)
schwarz_example_test(nonuniform RANKS 4 STATUS 0 CHECKS --coarse 0 ARGS ${small} ${two_level} deflated -quorl_geneo_nu 4 -nonuniform)
schwarz_example_test(geneo_prefix RANKS 4 STATUS 0 CHECKS --coarse 3
  ARGS ${small} -prefix s_ -quorl_s_verbosity 2 -quorl_s_schwarz_coarse_correction balanced -quorl_s_geneo_nu 3
       -quorl_s_krylov_method gcrodr -quorl_s_recycle 4 -generate_random_rhs 2)

# Runs that miss the limits end with status 1.
schwarz_example_test(too_few_iterations RANKS 4 STATUS 1 CHECKS --reason residual ARGS ${small} -quorl_max_it 3)
schwarz_example_test(richardson RANKS 2 STATUS 1 CHECKS --reason iterations
  ARGS ${small} -quorl_krylov_method richardson)
schwarz_example_test(no_krylov_method RANKS 2 STATUS 1 CHECKS --reason residual
  ARGS ${small} -quorl_krylov_method none)
schwarz_example_test(unpreconditioned RANKS 2 STATUS 1 CHECKS --reason iterations
  ARGS -quorl_schwarz_method none -quorl_verbosity 1)

# Input refused before any work.
grid_example_failures(schwarz_example input CASES "negative_rhs_count:1:-generate_random_rhs=-1"
             "too_many_rhs:2:-generate_random_rhs=65536"
             "empty_subdomain:2:-Ny=1"
             "overlap_across_a_box:4:-Nx=6,-overlap=3"
             "one_sided_neighbours:9:-Nx=10,-Ny=10,-overlap=3"
             "boxes_meet_beyond_neighbours:9:-Nx=12,-Ny=12,-overlap=3"
             "index_overflow:2:-Nx=2147483647"
             "overlap_overflow:1:-overlap=2147483647:the overlap 2147483647 is too large"
             "entry_overflow:1:-Nx=100000,-Ny=100000")

# Short of memory: rank 1 alone cannot hold 65535 right-hand sides (2 x 230 MB); one process cannot hold a grid
# of 25 million points in 1.5 GB.
set(one_rank_short -Nx=40,-Ny=20,-generate_random_rhs=65535)
grid_example_failures(schwarz_example memory CASES "one_rank_short:2:${one_rank_short}:1:450000"
                      "grid_beyond_memory:1:-Nx=5000,-Ny=5000:0:1500000")
