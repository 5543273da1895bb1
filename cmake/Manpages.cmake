# Manual pages, built into ${CMAKE_BINARY_DIR}/man and installed gzipped.
#
#   qv_man_page(SOURCE)
#       A page written by hand (NAME.SECTION); @PROJECT_VERSION@ is filled in.
#   qv_man_page_from_help(TARGET SECTION NAME_TEXT INCLUDE)
#       A page made by help2man from the --help of the program TARGET (and of
#       each of its commands, see man/help_all.sh) with the sections of the
#       help2man include file INCLUDE (exit status, files, examples). Made at
#       build time, so it cannot drift from the options.
# Every page is listed in the global property QV_MAN_PAGES (for the check
# that renders them). QV_MAN_PAGES=OFF builds none; ON (the default) needs
# gzip, and help2man for the generated pages: a build without it stops at
# configure time with the reason, rather than installing without them.

option(QV_MAN_PAGES "Build and install the manual pages (the generated ones need help2man)" ON)
if(QV_MAN_PAGES)
  find_program(QV_GZIP gzip REQUIRED)
  find_program(QV_HELP2MAN help2man)
endif()

function(_qv_man_install page)
  get_filename_component(name "${page}" NAME)
  string(REGEX MATCH "[0-9]$" section "${name}")
  add_custom_command(
    OUTPUT "${page}.gz"
    COMMAND "${QV_GZIP}" -9nf -k "${page}"
    DEPENDS "${page}"
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS "${page}.gz")
  install(FILES "${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
  set_property(GLOBAL APPEND PROPERTY QV_MAN_PAGES "${page}")
endfunction()

function(qv_man_page source)
  if(NOT QV_MAN_PAGES)
    return()
  endif()
  get_filename_component(name "${source}" NAME)
  set(page "${CMAKE_BINARY_DIR}/man/${name}")
  configure_file("${source}" "${page}" @ONLY)
  _qv_man_install("${page}")
endfunction()

function(qv_man_page_from_help target section name_text include)
  if(NOT QV_MAN_PAGES)
    return()
  endif()
  if(NOT QV_HELP2MAN)
    message(FATAL_ERROR
            "help2man not found: it makes the manual page ${target}(${section}) from "
            "'${target} --help'. Install it (./dev.sh deps, or apt-get install help2man) "
            "or configure with -DQV_MAN_PAGES=OFF to build no manual pages.")
  endif()
  set(page "${CMAKE_BINARY_DIR}/man/${target}.${section}")
  set(helper "${PROJECT_SOURCE_DIR}/cmake/man/help_all.sh")
  # help2man names the page after the program it runs: a wrapper of that name.
  set(wrapper "${CMAKE_BINARY_DIR}/man/help/${target}")
  file(GENERATE OUTPUT "${wrapper}"
       CONTENT "#!/bin/sh\nexec \"${helper}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  add_custom_command(
    OUTPUT "${page}"
    COMMAND "${QV_HELP2MAN}" --no-info --no-discard-stderr "--section=${section}"
            "--version-string=${PROJECT_VERSION}" "--name=${name_text}"
            "--include=${include}" "--output=${page}" "${wrapper}"
    DEPENDS ${target} "${include}" "${helper}" "${wrapper}"
    COMMENT "Generating the manual page ${target}(${section}) from ${target} --help"
    VERBATIM)
  _qv_man_install("${page}")
endfunction()
