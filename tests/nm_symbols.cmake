# Helpers of the export checks, included by the check scripts run with cmake -P (NM and LIBRARY set).

# nm_lines(out <nm options>...): the lines nm prints for LIBRARY with those options.
function(nm_lines out)
  execute_process(COMMAND ${NM} ${ARGN} ${LIBRARY} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} ${ARGN} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# exported_names(out): the sorted names of the symbols LIBRARY defines for the dynamic linker.
function(exported_names out)
  nm_lines(lines -D --defined-only --format=posix)
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
