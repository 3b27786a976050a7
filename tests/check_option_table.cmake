# Fails when the option table of docs/cli.md is not what the tool prints
# with --options-table: the table is generated, so an option added, renamed
# or given another default must show in the manual too.
# cmake -DTOOL=path/to/quorin -DPAGE=docs/cli.md -P check_option_table.cmake
execute_process(COMMAND ${TOOL} --options-table OUTPUT_VARIABLE generated RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --options-table: exit status ${status}")
endif()
file(READ ${PAGE} page)
set(start_marker "<!-- The option table, as `quorin --options-table` prints it (a test compares them). -->\n")
set(end_marker "<!-- End of the option table. -->")
string(FIND "${page}" "${start_marker}" start)
string(FIND "${page}" "${end_marker}" end)
if(start EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no option table between the lines '${start_marker}' and '${end_marker}'")
endif()
string(LENGTH "${start_marker}" length)
math(EXPR start "${start} + ${length}")
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${page}" ${start} ${length} documented)
if(NOT documented STREQUAL generated)
  message(FATAL_ERROR "The option table of ${PAGE} is not the tool's: replace it by the output of `quorin --options-table`.\n"
                      "Documented:\n${documented}\nThe tool's:\n${generated}")
endif()
