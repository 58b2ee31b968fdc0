// The words of a command line as a test hands them to the parser: the
// arguments after the program name, kept alive for the options that point
// into them.
#ifndef QUILLFINCH_TESTS_COMMAND_LINE_FIXTURE_H
#define QUILLFINCH_TESTS_COMMAND_LINE_FIXTURE_H

#include <string>
#include <utility>
#include <vector>

class Arguments {
 public:
  explicit Arguments(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& text : texts_) pointers_.push_back(&text[0]);
  }
  int count() const { return static_cast<int>(texts_.size()); }
  char* const* vector() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

#endif
