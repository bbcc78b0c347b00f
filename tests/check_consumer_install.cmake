# Installs the build tree BUILD_DIR under WORK_DIR, builds the program PROGRAM of the project tests/CONSUMER
# against it with find_package(QUORL) and runs it with MPIEXEC on RANKS processes (1 by default), INPUT (if
# any) on its standard input.
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT RANKS)
  set(RANKS 1)
endif()
file(WRITE ${WORK_DIR}/input "${INPUT}\n")
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  INPUT_FILE ${WORK_DIR}/input WORKING_DIRECTORY ${WORK_DIR})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${out}\n${err}")
  endif()
  message("${out}")
endfunction()
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/${CONSUMER} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
     -DCMAKE_BUILD_TYPE=Release)
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(${MPIEXEC} -n ${RANKS} --oversubscribe ${WORK_DIR}/build/${PROGRAM})
