# The icon and the version information a Windows program carries in its .exe: what Explorer, the
# file's properties and the taskbar show. The icon is dist/icons/quillmere.ico, made from
# dist/icons/quillmere.svg with ImageMagick:
#   convert -background none -density 384 quillmere.svg \
#           -define icon:auto-resize=256,128,64,48,32,16 quillmere.ico
# The company and the copyright are those of dist/copyright's first "Copyright:" line.

enable_language(RC)

file(STRINGS "${PROJECT_SOURCE_DIR}/dist/copyright" _copyright_lines REGEX "^Copyright: ")
list(GET _copyright_lines 0 _copyright)
string(REGEX REPLACE "^Copyright: " "" QUILLMERE_RC_COPYRIGHT "${_copyright}")
string(REGEX REPLACE "^[0-9, -]+ " "" QUILLMERE_RC_COMPANY "${QUILLMERE_RC_COPYRIGHT}")
set(QUILLMERE_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0")
set(QUILLMERE_RC_ICON "${PROJECT_SOURCE_DIR}/dist/icons/quillmere.ico")

# quill_windows_resources(TARGET DESCRIPTION): TARGET's .exe carries the icon and the version
# information, with DESCRIPTION as its file description.
function(quill_windows_resources target description)
    get_target_property(QUILLMERE_RC_NAME ${target} OUTPUT_NAME)
    if(NOT QUILLMERE_RC_NAME)
        set(QUILLMERE_RC_NAME ${target})
    endif()
    set(QUILLMERE_RC_DESCRIPTION "${description}")
    set(_rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
    configure_file("${PROJECT_SOURCE_DIR}/dist/windows/version.rc.in" "${_rc}" @ONLY)
    target_sources(${target} PRIVATE "${_rc}")
endfunction()
