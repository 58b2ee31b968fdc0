// Fuzz target for the list file parser: the bytes of the input are one list
// file. A reference splitter written here independently says which names the
// list holds; the parser must hand over exactly those names, in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "extract/input_files.h"

namespace {

[[noreturn]] void Fail(const char* what, size_t offset) {
  std::fprintf(stderr, "list parser mismatch at byte %zu: %s\n", offset, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // On the heap, sized exactly, so that a write past the struct is reported.
  std::unique_ptr<ListParser> parser(new ListParser);
  ResetListParser(parser.get());
  if (parser->name_length != 0) Fail("reset leaves a line length", 0);

  // Reference: the current line without CR, and how many characters it has.
  std::string line;
  uint64_t line_length = 0;

  for (size_t i = 0; i < size; i++) {
    const uint8_t byte = data[i];
    bool expect_name = false;
    if (byte == '\n') {
      expect_name = line_length >= 1 && line_length <= kMaxNameLength;
    } else if (byte != '\r') {
      if (line.size() < kMaxNameLength) line.push_back(static_cast<char>(byte));
      line_length++;
    }

    const bool got_name = FeedListByte(parser.get(), byte);
    if (got_name != expect_name) Fail(got_name ? "unexpected name" : "name missing", i);

    if (got_name) {
      const char* name = parser->name;
      if (line.size() != line_length) Fail("reference kept a truncated name", i);
      if (std::memcmp(name, line.data(), line.size()) != 0) Fail("name characters differ", i);
      if (name[line.size()] != '\0') Fail("name not NUL-terminated", i);
      for (size_t k = 0; k < line.size(); k++) {
        if (name[k] == '\r' || name[k] == '\n') Fail("name holds CR or LF", i);
      }
    }

    if (byte == '\n') {
      line.clear();
      line_length = 0;
    }
    if (parser->name_length != line_length) Fail("line length differs", i);
  }
  // A last line without LF yields no name: nothing more may come out of it,
  // and the loop above has already checked that no byte produced one.
  return 0;
}
