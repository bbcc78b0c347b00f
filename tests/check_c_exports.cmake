# cmake -DLIBRARY=<libquorl_c> -DHEADER=<quorl_c.h> -DNM=<nm> -P check_c_exports.cmake
# The library exports exactly the functions its header declares: its option store and the library's other
# symbols stay inside, so a program that has a store of its own keeps the two apart.
file(READ ${HEADER} header)
string(REGEX MATCHALL "QUORL_C_API [^(;]*[ *]([A-Za-z0-9_]+)\\(" declarations "${header}")
set(declared)
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "([A-Za-z0-9_]+)\\($" name "${declaration}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
list(SORT declared)

include(${CMAKE_CURRENT_LIST_DIR}/nm_symbols.cmake)
exported_names(exported)
list(LENGTH declared count)
if(count LESS 30 OR NOT exported STREQUAL declared)
  message(FATAL_ERROR "exported symbols are '${exported}', the header declares '${declared}'")
endif()
message(STATUS "exports the ${count} functions of the header")
