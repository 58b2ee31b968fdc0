# Writes a C++ source that holds the bytes of a text file, so that the
# program prints the very bytes the file holds and the tests read the same
# file to compare with. Run as a build step:
#   cmake -DINPUT=FILE -DOUTPUT=SOURCE -DSYMBOL=NAME -P embed_text.cmake
# The source defines the EmbeddedText NAME (see cli/embedded_text.h): the
# file's bytes, a NUL after them, and their number.
foreach(required INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_text.cmake needs -D${required}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex_text HEX)
string(LENGTH "${hex_text}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
# Sixteen bytes a line: 32 hexadecimal digits, then each pair as 0xNN.
set(bytes_per_line 16)
math(EXPR digits_per_line "${bytes_per_line} * 2")
string(REPEAT "[0-9a-f]" ${digits_per_line} line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex_lines "${hex_text}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," byte_lines "${hex_lines}")
get_filename_component(input_name "${INPUT}" NAME)

file(WRITE "${OUTPUT}"
"// Written by the build from ${input_name} (cmake/embed_text.cmake); the file
// is the text's one source, edit it and not this.
#include \"embedded_text.h\"

namespace {
const char kBytes[] = {
${byte_lines}0x00};
}  // namespace

extern const EmbeddedText ${SYMBOL} = {kBytes, ${byte_count}};
")
