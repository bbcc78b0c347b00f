# libquorl_python: the whole library behind flat C entry points for the Python module quorl.py (ctypes). Built
# against the headers of the Python that will load it and not linked with libpython: that interpreter exports the
# C API to what it loads. The module is copied beside the library, where it looks for it first.
set(QUORL_PYTHON_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter that loads libquorl_python")
execute_process(COMMAND ${QUORL_PYTHON_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_paths()['include'])"
  OUTPUT_VARIABLE quorl_python_include OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quorl_python_failed)
if(quorl_python_failed OR NOT EXISTS "${quorl_python_include}/Python.h")
  message(FATAL_ERROR "libquorl_python needs the headers of ${QUORL_PYTHON_EXECUTABLE} (Debian: python3-dev)")
endif()

add_library(quorl_python SHARED ${CMAKE_CURRENT_LIST_DIR}/quorl_python.cpp)
target_include_directories(quorl_python SYSTEM PRIVATE ${quorl_python_include})
target_include_directories(quorl_python PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The eigenproblem is factorised in a solver of its own: the Python caller's matrices are never re-laid.
target_compile_definitions(quorl_python PRIVATE QUORL_PYTHON QUORL_GENEO_SEPARATE_SOLVER)
target_compile_features(quorl_python PRIVATE cxx_std_17)
quorl_export_only(quorl_python ${CMAKE_CURRENT_LIST_DIR}/quorl_python.map)
# The Python C API stays undefined until the interpreter loads the library (-z undefs overrides the
# --no-undefined above; the export check verifies that nothing else is left undefined).
target_link_options(quorl_python PRIVATE "LINKER:-z,undefs")
target_link_libraries(quorl_python PRIVATE QUORL::quorl)
# The module beside the library, copied again whenever it changes (building quorl_python copies it too).
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quorl.py
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_LIST_DIR}/quorl.py ${CMAKE_CURRENT_BINARY_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/quorl.py)
add_custom_target(quorl_python_module ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quorl.py)
add_dependencies(quorl_python quorl_python_module)
install(TARGETS quorl_python LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorl.py DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(QUORL_BUILD_TESTS)
  enable_testing()
  find_program(QUORL_MPIEXEC NAMES mpiexec mpirun REQUIRED)
  add_test(NAME quorl_python_exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:quorl_python> -DNM=${CMAKE_NM}
            -P ${PROJECT_SOURCE_DIR}/tests/check_python_exports.cmake)

  # The interpreter is not instrumented: with the sanitizers its ranks preload the AddressSanitizer runtime,
  # which must come first. Without a runtime to preload the Python tests are not registered.
  set(quorl_python_preload)
  set(quorl_python_runnable ON)
  if(QUORL_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE quorl_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${quorl_asan}" AND EXISTS "${quorl_asan}")
      set(quorl_python_preload -x LD_PRELOAD=${quorl_asan})
    else()
      message(STATUS "Python binding tests skipped: no AddressSanitizer runtime to preload into the interpreter")
      set(quorl_python_runnable OFF)
    endif()
  endif()
  # Arguments of every test script: the directory of the module and library, then libquorl_c.
  set(quorl_python_args $<TARGET_FILE_DIR:quorl_python> $<TARGET_FILE:quorl_c>)
  if(quorl_python_runnable)
    add_test(NAME test_python_binding
      COMMAND ${QUORL_MPIEXEC} -n 1 ${quorl_python_preload} ${QUORL_PYTHON_EXECUTABLE}
              ${PROJECT_SOURCE_DIR}/tests/test_python_binding.py ${quorl_python_args})
    set_tests_properties(test_python_binding PROPERTIES TIMEOUT 300 ENVIRONMENT "${QUORL_TEST_ENV}")
    foreach(np 1 2 4)
      add_test(NAME test_python_binding_mpi_np${np}
        COMMAND ${QUORL_MPIEXEC} -n ${np} --oversubscribe ${quorl_python_preload} ${QUORL_PYTHON_EXECUTABLE}
                ${PROJECT_SOURCE_DIR}/tests/test_python_binding_mpi.py ${quorl_python_args})
      set_tests_properties(test_python_binding_mpi_np${np} PROPERTIES TIMEOUT 300 PROCESSORS ${np}
        ENVIRONMENT "${QUORL_TEST_ENV}")
    endforeach()
  endif()
  # Whole processes and jobs started by the script itself (a job left waiting fails at its own time limit), and
  # the module used from an installed tree. Not with the sanitizers: these processes preload no runtime.
  if(NOT QUORL_SANITIZE)
    add_test(NAME test_python_jobs
      COMMAND ${QUORL_PYTHON_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/test_python_jobs.py
              $<TARGET_FILE_DIR:quorl_python> ${QUORL_MPIEXEC})
    set_tests_properties(test_python_jobs PROPERTIES TIMEOUT 300 PROCESSORS 3 ENVIRONMENT "${QUORL_TEST_ENV}")
    add_test(NAME quorl_python_install
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/quorl_python_install -DMPIEXEC=${QUORL_MPIEXEC}
              -DPYTHON=${QUORL_PYTHON_EXECUTABLE} -P ${PROJECT_SOURCE_DIR}/tests/check_python_install.cmake)
    set_tests_properties(quorl_python_install PROPERTIES TIMEOUT 300 ENVIRONMENT "${QUORL_TEST_ENV}")
  endif()
endif()
