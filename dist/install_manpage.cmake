# Makes the man page for the prefix being installed to and installs it, compressed as man reads
# it and Debian wants it (gzip -9n: no name, no time stamp). Included by the install script with
# QUILLMERE_MANPAGE_SOURCE (the page's template), QUILLMERE_MANPAGE_WORK (a folder of the build),
# QUILLMERE_MANDIR, QUILLMERE_HELPER_DIR and QUILLMERE_PYRIGHT_DIR (relative to the prefix),
# PROJECT_VERSION and GZIP_PROGRAM set.

set(QUILLMERE_HELPER_PATH "${CMAKE_INSTALL_PREFIX}/${QUILLMERE_HELPER_DIR}/quillmere-analyzer")
set(QUILLMERE_PYRIGHT_PATH "${CMAKE_INSTALL_PREFIX}/${QUILLMERE_PYRIGHT_DIR}")

# A folder of its own for each destination, so that two installs at once keep their pages apart.
string(MD5 _tag "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_work "${QUILLMERE_MANPAGE_WORK}/manpage-${_tag}")
file(MAKE_DIRECTORY "${_work}")
configure_file("${QUILLMERE_MANPAGE_SOURCE}" "${_work}/quillmere.1" @ONLY)
execute_process(COMMAND "${GZIP_PROGRAM}" -9n quillmere.1 WORKING_DIRECTORY "${_work}"
    COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${_work}/quillmere.1.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUILLMERE_MANDIR}/man1")
file(REMOVE_RECURSE "${_work}")
