# Fails when the shipped library holds any part of the tests' wrapper of the
# OS layer (the fault plan, files in memory, the power-cut journal): those
# live in tests/support/qvos_win and are linked only into the test and fuzz
# programs. LIBRARY is the .so or .dll, NM the nm that reads it. The check
# reads the whole symbol table, hidden names included, and first makes sure
# the table is there (a stripped library would pass it unseen).
execute_process(COMMAND ${NM} -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
if(NOT symbols MATCHES "qv::OsOpenFile\\(")
  message(FATAL_ERROR "${LIBRARY} has no symbol table to check (qv::OsOpenFile is not listed)")
endif()
set(workshop)
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  if(line MATCHES "qv::(OsFault|OsMemory|OsIsMemory|OsPowerCut|seam::|InstallTestCalls)")
    list(APPEND workshop "${line}")
  endif()
endforeach()
if(workshop)
  string(REPLACE ";" "\n  " listed "${workshop}")
  message(FATAL_ERROR "the shipped library holds test code:\n  ${listed}")
endif()
message(STATUS "${LIBRARY}: no test code")
