# Stops the warm analyzer service of every test's service folder below RUNTIME.
file(GLOB folders LIST_DIRECTORIES true "${RUNTIME}/*")
foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${folder}")
        execute_process(COMMAND ${CMAKE_COMMAND} -E env "QUILLMERE_ANALYZER_RUNTIME_DIR=${folder}"
                                "${LAUNCHER}" --stop)
    endif()
endforeach()
