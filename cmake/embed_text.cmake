# Writes OUTPUT, a C++ file that defines the bytes of INPUT as
#     extern const char NAME_text[];  // the bytes, then a terminating zero
#     extern const size_t NAME_size;  // the number of bytes, without the zero
# Run at build time: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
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
