# Header-only libraries of the build machine for builds that find no package of
# them (the Windows and WebAssembly cross builds look only in their own sysroot).
#
#   tarn_system_headers(TARGET HEADER)
#
# makes TARGET an interface library whose include folder holds only the folder of
# the system's /usr/include/HEADER (HEADER is "CLI/CLI.hpp", "toml++/toml.h", ...):
# adding /usr/include itself would put the build machine's C library headers
# before the cross compiler's own. Stops the configuration when HEADER is missing.
function(tarn_system_headers target header)
  string(MAKE_C_IDENTIFIER "TARN_HEADER_${header}" cache_var)
  find_file(${cache_var} ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT ${cache_var})
    message(FATAL_ERROR "${header} not found in /usr/include: scripts/setup.sh installs it")
  endif()
  string(REGEX MATCH "^[^/]+" folder ${header})
  set(links ${CMAKE_BINARY_DIR}/system_headers/${target})
  file(MAKE_DIRECTORY ${links})
  file(CREATE_LINK /usr/include/${folder} ${links}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${links})
endfunction()
