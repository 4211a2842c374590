# Writes a help2man include file with a SUBCOMMANDS section: the --help of each subcommand
# that PROGRAM's own --help lists, as it prints it.
#   cmake -DPROGRAM=path -DOUTPUT=file.h2m -P subcommands.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()

string(REGEX MATCH "\nSubcommands:\n.*" listing "${help}")
string(REPLACE "\n" ";" lines "${listing}")
set(section "[SUBCOMMANDS]\n")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([a-z][a-z0-9-]*)  ")
    set(name ${CMAKE_MATCH_1})
    execute_process(COMMAND ${PROGRAM} ${name} --help OUTPUT_VARIABLE text
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${name} --help failed (${status})")
    endif()
    # As roff text: backslashes and minus signs escaped, no line read as a request.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    string(APPEND section ".SS ${name}\n.nf\n${text}.fi\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no subcommands in the --help of ${PROGRAM}")
endif()
file(WRITE ${OUTPUT} "${section}")
