# Text files built into the programs (the starter song, the import's default
# sounds, the built-in song's source), each as a C++ file that defines
#     extern const char NAME_text[];  // the file's bytes, then a terminating zero
#     extern const size_t NAME_size;  // the number of bytes, without the zero
# written at build time, again whenever the file changes. The bytes are written as
# numbers, so the text needs no delimiter that it must not hold.
#
# Included, this file defines tarn_embed_text(SOURCES NAME INPUT), which appends
# that C++ file (CMAKE_CURRENT_BINARY_DIR/NAME_text.cpp) to the list SOURCES. The
# build runs it as a script: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Twenty bytes a line.
  string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
  file(WRITE "${OUTPUT}"
    "// Made at build time from ${INPUT} by cmake/embed_text.cmake; do not edit.\n"
    "#include <cstddef>\n\n"
    "extern const char ${NAME}_text[];\n"
    "extern const size_t ${NAME}_size;\n"
    "const char ${NAME}_text[] = {\n    ${bytes}0x00};\n"
    "const size_t ${NAME}_size = ${size};\n")
  return()
endif()

include_guard(GLOBAL)

function(tarn_embed_text SOURCES NAME INPUT)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_text.cpp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${INPUT} -DOUTPUT=${output} -DNAME=${NAME} -P ${script}
    DEPENDS ${INPUT} ${script}
    COMMENT "Embedding ${INPUT}" VERBATIM)
  set(${SOURCES} ${${SOURCES}} ${output} PARENT_SCOPE)
endfunction()
