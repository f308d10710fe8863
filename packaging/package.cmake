# The Debian package: cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (the man page names the documentation's path).
set(CPACK_PACKAGE_NAME korva-specials)
set(CPACK_PACKAGE_VENDOR "The korva-specials developers")
set(CPACK_PACKAGE_CONTACT "The korva-specials developers <korva-specials@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "korva-specials reports on, or edits, the special values (MISSING, NOTAPPL
and DEFAULT) of KORVA data dictionaries, the metadata of survey and census
data stored as JSON files. It lists the value sets holding special values,
replaces them by standard ones, deletes them, or readies listed items for a
not-applicable recode. Its companion korva-dict checks a dictionary and
says why one is refused (file, line and column), rewrites it in the
canonical layout, lists the differences between two dictionaries, makes the
same edits on many files at once, lists every special value as text, CSV
or JSON, and writes SPSS/PSPP syntax, an R script or a Stata do-file that
carries a dictionary's labels and missing values into those tools. A save
replaces its output whole or not at all.")

# The copyright file and a changelog that carries the version sit beside the
# documentation, as Debian policy asks of every package.
# The release date of PROJECT_VERSION: change the two together.
set(KORVA_CHANGELOG_DATE "Thu, 17 Dec 2026 00:00:00 +0000")
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                   COMMAND ${KORVA_GZIP} -9n -c ${PROJECT_BINARY_DIR}/packaging/changelog
                           > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_target(korva-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The programs lose their .comment and .note sections too, as dh_strip does.
set(CPACK_KORVA_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)

include(CPack)
