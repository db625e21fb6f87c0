# `cpack` in a build folder packages what `cmake --install` installs:
#   native Linux build      a Debian package (cpack -G DEB): tarn_VERSION_ARCH.deb
#   Windows cross builds    a zip (cpack): tarn-VERSION-win32.zip (win64 for the
#                           64-bit build) holding marigold.exe, tarn.exe, the README
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${TARN_VERSION})
set(CPACK_PACKAGE_VENDOR "the Tarn authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music player with its own real-time software synthesizer")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME tarn-${TARN_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME tarn-${TARN_VERSION}-win32)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The build's binaries carry debugging information; the package's do not.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARN_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The player, marigold, carries one song in its own data and plays it through a
64-voice, 16-channel synthesizer (oscillators, filters, envelopes, LFOs, a
modulation matrix, effects and a formant speech synthesizer) at 44100 Hz,
16-bit stereo. The tool, tarn, plays, renders and describes any song image,
builds song images from song source written in TOML, and imports MIDI files.")
  # The dependencies come from the shared libraries the binaries link
  # (dpkg-shlibdeps). The sound library is loaded at run time, so that the
  # programs still render and describe songs without it: a recommendation, named
  # after whichever package provides libasound.so.2 on the building system.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(TARN_ALSA_PACKAGE libasound2)
  execute_process(COMMAND dpkg-query --search "*/libasound.so.2"
    OUTPUT_VARIABLE tarn_alsa_owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(tarn_alsa_owner MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9-]+)?: ")
    set(TARN_ALSA_PACKAGE ${CMAKE_MATCH_1})
  endif()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${TARN_ALSA_PACKAGE})
endif()

include(CPack)
