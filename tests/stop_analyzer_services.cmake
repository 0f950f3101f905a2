# Stops the warm analyzer service of every test's service folder below RUNTIME (through EMULATOR,
# when one runs the build's programs, which see the folder on DRIVE).
file(GLOB folders LIST_DIRECTORIES true "${RUNTIME}/*")
foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${folder}")
        execute_process(COMMAND ${CMAKE_COMMAND} -E env "QUILLMERE_ANALYZER_RUNTIME_DIR=${DRIVE}${folder}"
                                ${EMULATOR} "${LAUNCHER}" --stop)
    endif()
endforeach()
