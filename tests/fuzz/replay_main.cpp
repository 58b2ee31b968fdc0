// Replays kept fuzz inputs without the fuzzing engine: a few built-in seeds,
// then every regular file under the directory given as the only argument.
// A target reports a fault by aborting, which fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Replay(const std::string& bytes) {
  // A copy of exactly the input's size, so a read past its end is reported
  // in sanitized builds.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INPUT_DIRECTORY\n", argv[0]);
    return 2;
  }

  using namespace std::string_literals;
  const std::string seeds[] = {
      ""s,
      "\n"s,
      "\r\n\r\n"s,
      "a.bin\r\nb.bin\r\n"s,
      "a.bin\nb.bin"s,
      "a\rb\n"s,
      std::string(255, 'n') + "\n",
      std::string(256, 'n') + "\nshort\n",
      "in\0out"s,
      "in\0out\0Yes"s,
      "in\0out\0"s "2048KB\0s\0z"s,
      "in\0out\0-5\0Z"s,
      "in\0out\0a\0b\0c\0d\0e"s,
  };
  size_t replayed = 0;
  for (const std::string& seed : seeds) {
    Replay(seed);
    replayed++;
  }

  const std::filesystem::path directory(argv[1]);
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    std::fprintf(stderr, "%s: not a directory\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s: no inputs to replay\n", argv[1]);
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
      std::fprintf(stderr, "%s: cannot read\n", file.string().c_str());
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.string().c_str(), bytes.size());
    Replay(bytes);
    replayed++;
  }
  std::printf("%zu inputs replayed without a fault\n", replayed);
  return 0;
}
