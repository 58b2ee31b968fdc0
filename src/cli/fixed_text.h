// Texts joined at compile time: the front end's fixed messages that name a
// fact kept elsewhere (a file name, say) are built from that fact's one
// constant, and still live in static storage, so that a signal handler can
// write them without formatting anything.
#ifndef QUILLFINCH_CLI_FIXED_TEXT_H
#define QUILLFINCH_CLI_FIXED_TEXT_H

#include <cstddef>

// A NUL-terminated text of Size bytes, the NUL included.
template <size_t Size>
struct FixedText {
  char text[Size];
  constexpr const char* c_str() const { return text; }
};

// The texts of parts one after another, as one text with one NUL at its
// end. Every part is a NUL-terminated character array (a string literal or
// a constexpr array); its own NUL is left out.
template <size_t... Sizes>
constexpr FixedText<(Sizes + ... + 0) - sizeof...(Sizes) + 1> JoinText(const char (&... parts)[Sizes]) {
  FixedText<(Sizes + ... + 0) - sizeof...(Sizes) + 1> joined{};
  size_t at = 0;
  auto append = [&joined, &at](const char* part, size_t size) {
    for (size_t i = 0; i + 1 < size; i++) joined.text[at++] = part[i];
  };
  (append(parts, Sizes), ...);
  joined.text[at] = '\0';
  return joined;
}

#endif
