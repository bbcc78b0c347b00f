# Installs the build tree BUILD_DIR under WORK_DIR and solves a small system through the installed module quorl,
# with MPIEXEC on one process and PYTHON: the module must sit in LIBDIR and load the libquorl_python beside it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
set(script [=[
import numpy as np, os, sys, quorl
installed = os.path.realpath(sys.argv[1])
assert os.path.dirname(os.path.realpath(quorl.__file__)) == installed, quorl.__file__
assert os.path.dirname(os.path.realpath(quorl.lib._name)) == installed, quorl.lib._name
quorl.mpi_init()
A, x = quorl.Matrix(3, 3, [2.0, 4.0, 8.0], [0, 1, 2, 3], [0, 1, 2]), np.zeros(3)
quorl.custom_operator_solve(A, lambda i, o: np.copyto(o, i), np.ones(3), x)
assert np.allclose(x, [0.5, 0.25, 0.125], rtol=0, atol=1e-5), x  # GMRES is exact after 3 steps
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QUORL_PYTHON_LIBRARY PYTHONPATH=${prefix}/${LIBDIR}
                        ${MPIEXEC} -n 1 ${PYTHON} -c "${script}" ${prefix}/${LIBDIR}
  WORKING_DIRECTORY ${WORK_DIR} COMMAND_ERROR_IS_FATAL ANY)
