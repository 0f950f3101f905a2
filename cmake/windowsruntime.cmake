# What a Windows program of this project needs beside it to start: Qt's DLLs, the platform
# plugins and the MinGW runtime. Windows looks for DLLs in the program's own folder first, and Qt
# for plugins below it, so every folder that holds programs gets a copy, in the build tree as in
# an installation.

get_target_property(_qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
if(NOT _qt_core)
    get_target_property(_qt_core Qt6::Core LOCATION)
endif()
get_filename_component(_qt_bin "${_qt_core}" DIRECTORY)
get_filename_component(_qt_plugins "${_qt_bin}/../plugins" ABSOLUTE)

set(QUILLMERE_QT_DLLS "${_qt_bin}/Qt6Core.dll" "${_qt_bin}/Qt6Gui.dll" "${_qt_bin}/Qt6Widgets.dll"
    "${_qt_bin}/Qt6Network.dll")
set(QUILLMERE_QT_PLATFORMS "${_qt_plugins}/platforms/qwindows.dll"
    "${_qt_plugins}/platforms/qoffscreen.dll")
set(QUILLMERE_QT_STYLES "${_qt_plugins}/styles/qwindowsvistastyle.dll")
# The window icon may be an icon.ico in the working directory.
set(QUILLMERE_QT_IMAGE_FORMATS "${_qt_plugins}/imageformats/qico.dll")
set(QUILLMERE_MINGW_DLLS)
if(MINGW)
    foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${_dll}
            OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${_path}")
            # the compiler names only its own libraries; the threads library is the target's
            find_file(_path_${_dll} ${_dll} PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH)
            set(_path "${_path_${_dll}}")
        endif()
        if(NOT EXISTS "${_path}")
            message(FATAL_ERROR "MinGW runtime ${_dll} not found")
        endif()
        list(APPEND QUILLMERE_MINGW_DLLS "${_path}")
    endforeach()
endif()

# Copies the runtime into `folder` of the build tree now, and installs it into `destination`.
# `gui` adds what a window needs (Gui, Widgets, the platform plugins, the style, the icon format).
function(quill_windows_runtime folder destination gui)
    set(_dlls ${QUILLMERE_MINGW_DLLS} "${_qt_bin}/Qt6Core.dll" "${_qt_bin}/Qt6Network.dll")
    if(gui)
        list(APPEND _dlls "${_qt_bin}/Qt6Gui.dll" "${_qt_bin}/Qt6Widgets.dll")
    endif()
    file(COPY ${_dlls} DESTINATION "${folder}")
    if(gui)
        file(COPY ${QUILLMERE_QT_PLATFORMS} DESTINATION "${folder}/platforms")
        file(COPY ${QUILLMERE_QT_STYLES} DESTINATION "${folder}/styles")
        file(COPY ${QUILLMERE_QT_IMAGE_FORMATS} DESTINATION "${folder}/imageformats")
    endif()
    if(destination)
        install(FILES ${_dlls} DESTINATION "${destination}")
        if(gui)
            install(FILES "${_qt_plugins}/platforms/qwindows.dll" DESTINATION "${destination}/platforms")
            install(FILES ${QUILLMERE_QT_STYLES} DESTINATION "${destination}/styles")
            install(FILES ${QUILLMERE_QT_IMAGE_FORMATS} DESTINATION "${destination}/imageformats")
        endif()
    endif()
endfunction()
