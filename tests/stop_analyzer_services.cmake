# Stops the warm analyzer service of every test's service folder below RUNTIME (through EMULATOR,
# when one runs the build's programs, which see the folder on DRIVE). What the launcher prints goes
# to a file: a pipe could be held open by a process Wine leaves behind (see run_emulated.cmake).
file(GLOB folders LIST_DIRECTORIES true "${RUNTIME}/*")
foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${folder}")
        execute_process(COMMAND ${CMAKE_COMMAND} -E env "QUILLMERE_ANALYZER_RUNTIME_DIR=${DRIVE}${folder}"
                                ${EMULATOR} "${LAUNCHER}" --stop
                        OUTPUT_FILE "${folder}/stop.out" ERROR_FILE "${folder}/stop.out")
    endif()
endforeach()
