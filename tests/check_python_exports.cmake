# cmake -DLIBRARY=<libquorl_python> -DNM=<nm> -P check_python_exports.cmake
# The library exports exactly the entry points and the three data objects the Python module uses: its option
# store, MUMPS, ARPACK and the Schwarz code stay inside. What it leaves undefined for the loader to resolve
# belongs to the Python C API alone, which the interpreter that loads it provides.
set(functions CustomOperatorSolve csrmm getCommunicator initializeCoarseOperator matrixCSRCreate matrixCSRDestroy
  matrixCSRParseFile matrixCSRnCols matrixCSRnRows optionAddr optionApp optionGet optionParse optionParseArgs
  optionParseDoubles optionParseInts optionPrefix optionRemove optionSet optionVal schwarzBuildCoarseOperator
  schwarzCallNumfact schwarzComputeResidual schwarzCreate schwarzDestroy schwarzExchange schwarzInitialize
  schwarzMultiplicityScaling schwarzPreconditioner schwarzSolveGEVP setVectors solve subdomainDestroy
  subdomainNumfact subdomainSolve)
set(objects numbering scalar subdomain)

include(${CMAKE_CURRENT_LIST_DIR}/nm_symbols.cmake)
nm_lines(lines -D --defined-only --format=posix)
set(exported_functions)
set(exported_objects)
set(others)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    set(name ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    if(type STREQUAL "T")
      list(APPEND exported_functions ${name})
    elseif(type STREQUAL "D" OR type STREQUAL "B")
      list(APPEND exported_objects ${name})
    else()
      list(APPEND others "${name} (${type})")
    endif()
  endif()
endforeach()
foreach(list functions objects exported_functions exported_objects)
  list(SORT ${list})
endforeach()
if(NOT exported_functions STREQUAL functions OR NOT exported_objects STREQUAL objects OR others)
  message(FATAL_ERROR "exported functions '${exported_functions}', data objects '${exported_objects}', other "
                      "symbols '${others}'; expected the functions '${functions}' and the objects '${objects}'")
endif()

find_program(LDD ldd)
if(LDD)
  execute_process(COMMAND ${LDD} -r ${LIBRARY} OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "undefined symbol: [^ \t\n]+" undefined "${out}${err}")
  foreach(entry IN LISTS undefined)
    if(NOT entry MATCHES "undefined symbol: _?Py")
      message(FATAL_ERROR "left undefined beyond the Python C API: ${undefined}")
    endif()
  endforeach()
endif()
message(STATUS "exports the entry points and data objects of the Python module, needs only Python's C API")
