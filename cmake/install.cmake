# What `cmake --install` puts where, and the manual pages it installs.
#
#   Linux        bin/tarn, bin/marigold
#                share/man/man1/tarn.1.gz, marigold.1.gz
#                share/doc/tarn/: README.md, song-format.md, ARCHITECTURE.md, the
#                built-in song's source marigold.song.toml, copyright, changelog.gz
#   Windows      marigold.exe, tarn.exe, README.md, docs/song-format.md and the
#                copyright notice side by side (the zip that cpack makes of the
#                cross build)
#   WebAssembly  the page in share/tarn/web (after scripts/web.sh build)
#
# Nothing installed refers to the source or build folders: the tool carries the
# built-in song in its own data and reads only the files it is given.
# Included after every folder's targets exist.
include(GNUInstallDirs)

if(EMSCRIPTEN)
  file(GLOB TARN_WEB_SCRIPTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*.js)
  install(FILES ${PROJECT_SOURCE_DIR}/web/index.html ${PROJECT_SOURCE_DIR}/web/style.css ${TARN_WEB_SCRIPTS}
    $<TARGET_FILE:tarn_engine> $<TARGET_FILE:tarn_tool_worker>
    DESTINATION ${CMAKE_INSTALL_DATADIR}/tarn/web)
  return()
endif()

if(WIN32)
  # The tool's help names docs/song-format.md: beside the programs, the path holds.
  install(TARGETS tarn marigold RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/song-format.md DESTINATION docs)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION . RENAME copyright.txt)
  return()
endif()

install(TARGETS tarn marigold RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The documentation, with the two files a Debian package must carry: the
# copyright notice and a changelog (compressed, as the package's rules ask).
set(TARN_GENERATED_DOCS ${CMAKE_BINARY_DIR}/doc)
# Dated by the commit (cmake/version.cmake), so that a commit gives the same files.
set(ENV{SOURCE_DATE_EPOCH} ${TARN_SOURCE_DATE_EPOCH})
set(TARN_PACKAGE_MAINTAINER "Tarn maintainers <maintainers@tarn.invalid>" CACHE STRING
  "Name and mail address of whoever publishes the packages (the Debian package's Maintainer and changelog)")
string(TIMESTAMP TARN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TARN_MAN_DATE "%B %Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${TARN_GENERATED_DOCS}/changelog @ONLY)
add_custom_command(OUTPUT ${TARN_GENERATED_DOCS}/changelog.gz
  COMMAND gzip -n -9 -k -f ${TARN_GENERATED_DOCS}/changelog
  DEPENDS ${TARN_GENERATED_DOCS}/changelog VERBATIM)
add_custom_target(tarn_docs ALL DEPENDS ${TARN_GENERATED_DOCS}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/song-format.md
  ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md ${PROJECT_SOURCE_DIR}/song/marigold.song.toml
  ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${TARN_GENERATED_DOCS}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages: tarn's from the tool's own help (cmake/tarn_man_page.sh, at
# build time, so that every command the tool has appears); marigold's, which
# reads no arguments and so has no help to ask, from docs/marigold.1.in. Builds
# whose tool cannot run here (cross builds) or runs instrumented make none.
find_program(TARN_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING OR TARN_SANITIZE OR TARN_TSAN OR TARN_FUZZ)
  set(TARN_MAN_PAGES OFF)
elseif(NOT TARN_HELP2MAN)
  message(WARNING "help2man not found: no manual pages are built or installed (scripts/setup.sh installs it)")
  set(TARN_MAN_PAGES OFF)
else()
  set(TARN_MAN_PAGES ON)
endif()
if(TARN_MAN_PAGES)
  set(TARN_MAN ${CMAKE_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${TARN_MAN})
  add_custom_command(OUTPUT ${TARN_MAN}/tarn.1.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TARN_SOURCE_DATE_EPOCH}
      ${PROJECT_SOURCE_DIR}/cmake/tarn_man_page.sh $<TARGET_FILE:tarn> ${TARN_MAN}/tarn.1
    COMMAND gzip -n -9 -f ${TARN_MAN}/tarn.1
    DEPENDS tarn ${PROJECT_SOURCE_DIR}/cmake/tarn_man_page.sh
    COMMENT "Writing the manual page of tarn from its help" VERBATIM)
  configure_file(${PROJECT_SOURCE_DIR}/docs/marigold.1.in ${TARN_MAN}/marigold.1 @ONLY)
  add_custom_command(OUTPUT ${TARN_MAN}/marigold.1.gz
    COMMAND gzip -n -9 -k -f ${TARN_MAN}/marigold.1
    DEPENDS ${TARN_MAN}/marigold.1 VERBATIM)
  add_custom_target(tarn_man_pages ALL DEPENDS ${TARN_MAN}/tarn.1.gz ${TARN_MAN}/marigold.1.gz)
  install(FILES ${TARN_MAN}/tarn.1.gz ${TARN_MAN}/marigold.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# What the install test (tests/install/run.sh) expects of this build: the man
# pages where they are made, and the LV2 bundle where the build has one.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install_layout.sh CONTENT
"version='${TARN_VERSION}'
bindir='${CMAKE_INSTALL_BINDIR}'
mandir='${CMAKE_INSTALL_MANDIR}'
docdir='${CMAKE_INSTALL_DOCDIR}'
man_pages='${TARN_MAN_PAGES}'
lv2_bundle='$<$<TARGET_EXISTS:tarn_lv2>:${CMAKE_INSTALL_LIBDIR}/lv2/tarn.lv2>'
")
