# Runs doxygen (cmake -P) and fails, printing them, on any warning.
#   -DDOXYGEN=<doxygen> -DDOXYFILE=<Doxyfile> -DLOG=<its WARN_LOGFILE>
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE failed)
set(warnings "")
if(EXISTS ${LOG})
  file(READ ${LOG} warnings)
endif()
if(failed OR NOT warnings STREQUAL "")
  string(REGEX MATCHALL "\n" lines "\n${warnings}")
  list(LENGTH lines count)
  math(EXPR count "${count} - 1")
  message(FATAL_ERROR "${warnings}doxygen: ${count} warning lines (in ${LOG}), exit status ${failed}")
endif()
