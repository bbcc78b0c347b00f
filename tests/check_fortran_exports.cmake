# cmake -DLIBRARY=<libquorl_fortran> -DNM=<nm> [-DOBJDUMP=<objdump>] -P check_fortran_exports.cmake
# The library exports its three entry points and nothing else, and holds no Schwarz, MUMPS or ARPACK code:
# no such symbol among its own (local ones included), none left for the dynamic linker to resolve, and no such
# library among those it needs.
set(entry_points quorlcustomoperatorsolve_ quorloptionremove_ quorlparseconfig_)
set(foreign "[Ss]chwarz|[Mm]umps|MUMPS|[Aa]rpack|ARPACK|saupd|seupd|CoarseOperator|Subdomain")

include(${CMAKE_CURRENT_LIST_DIR}/nm_symbols.cmake)
exported_names(names)
if(NOT names STREQUAL entry_points)
  message(FATAL_ERROR "exported symbols are '${names}', expected '${entry_points}'")
endif()

nm_lines(all -C)
nm_lines(undefined -D --undefined-only)
foreach(line IN LISTS all undefined)
  if(line MATCHES "${foreign}")
    message(FATAL_ERROR "symbol of a solver the library must not hold: ${line}")
  endif()
endforeach()

if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers)
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  foreach(library IN LISTS needed)
    if(library MATCHES "mumps|arpack|scalapack|pord")
      message(FATAL_ERROR "links a solver library: ${library}")
    endif()
  endforeach()
endif()
message(STATUS "exports ${names}; no Schwarz, MUMPS or ARPACK symbol")
