# Run by CPack on the staged files, before it builds the package: removes the
# compiler's .comment and the .note section from every ELF file, as Debian's
# dh_strip does (CPACK_STRIP_FILES strips the symbols only).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_KORVA_STRIP}" --remove-section=.comment --remove-section=.note "${file}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${CPACK_KORVA_STRIP} failed on ${file}: ${status}")
    endif()
  endif()
endforeach()
