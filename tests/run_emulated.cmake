# Runs the QtTest program PROGRAM through EMULATOR (Wine, for a Windows build), with ARGS (a list)
# before the report options. The emulated console's output does not reach CTest, so the report goes
# to RESULTS and is printed from there; the test fails when the program does.
#
# The program's own output goes to a file beside RESULTS, not to a pipe: Wine can leave a console
# host (conhost.exe) of a console program the test started running after the test has ended, with
# the pipe's write end, and reading a pipe to its end would then wait for good.
file(REMOVE "${RESULTS}")
get_filename_component(_folder "${RESULTS}" DIRECTORY)
file(MAKE_DIRECTORY "${_folder}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${ARGS} -o "${RESULTS},txt"
                RESULT_VARIABLE _status OUTPUT_FILE "${RESULTS}.out" ERROR_FILE "${RESULTS}.out")
if(EXISTS "${RESULTS}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${RESULTS}")
else()
    message("${PROGRAM} wrote no report")
endif()
file(SIZE "${RESULTS}.out" _printed)
if(_printed GREATER 0)
    message("What the program printed besides its report:")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${RESULTS}.out")
endif()
if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ended with status ${_status}")
endif()
