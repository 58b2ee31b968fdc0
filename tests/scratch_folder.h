// A fresh folder under the system's temporary folder for a test's files,
// removed with all it holds when the test is done.
#ifndef QUILLFINCH_TESTS_SCRATCH_FOLDER_H
#define QUILLFINCH_TESTS_SCRATCH_FOLDER_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// size bytes of a xorshift sequence from seed, every seventh an 'a', so
// that some blocks repeat.
inline std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::string bytes;
  uint32_t x = seed;
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(i % 7 == 0 ? 'a' : x & 0xFF));
  }
  return bytes;
}

class ScratchFolder {
 public:
  // prefix names the folder, so that a folder left by a crash tells whose it is.
  explicit ScratchFolder(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" +
                          prefix + "-XXXXXX";
    const char* made = mkdtemp(&pattern[0]);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchFolder() {
    std::string command = "rm -rf '" + path_ + "'";
    if (!path_.empty() && system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    FILE* file = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
  }
  // The file's bytes; none when it cannot be opened.
  std::string Read(const std::string& name) const {
    std::string bytes;
    FILE* file = fopen(Path(name).c_str(), "rb");
    if (file == nullptr) return bytes;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
    fclose(file);
    return bytes;
  }

 private:
  std::string path_;
};

#endif
