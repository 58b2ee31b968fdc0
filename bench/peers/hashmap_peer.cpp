// hashmap_peer: count every distinct 48-byte window of a group of files
// with a std::unordered_map, the way a C++ user would write it.
//
// Usage: hashmap_peer InFile OutFile
//
// InFile names the input files, one per line, each ended by LF; CR
// characters are dropped, empty lines are skipped and a final name without
// LF is ignored.  Windows never span two files.  OutFile gets one line per
// distinct window, in no particular order:
//   "d,ddd,ddd" count (capped at 9,999,999), TAB, 96 upper-case hex, CR LF.
//
// Build: g++ -O2 -std=c++17 -o hashmap_peer hashmap_peer.cpp

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kWindow = 48;
constexpr std::size_t kChunk = std::size_t(1) << 20;
constexpr std::uint64_t kCap = 9999999;

using Key = std::array<unsigned char, kWindow>;

// Mixes the six 64-bit words of a window (multiply-rotate, then a final
// avalanche step).
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < kWindow; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, k.data() + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h = (h << 29) | (h >> 35);
        }
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }
};

using Map = std::unordered_map<Key, std::uint64_t, KeyHash>;

std::vector<std::string> read_list(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "hashmap_peer: cannot open list file " << path << "\n";
        std::exit(1);
    }
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    std::string name;
    for (char c : all) {
        if (c == '\n') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else if (c != '\r') {
            name += c;
        }
    }
    // Whatever is left in `name` had no LF and is ignored.
    return names;
}

std::uint64_t file_windows(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(kWindow)) return 0;
    return static_cast<std::uint64_t>(st.st_size) - (kWindow - 1);
}

// Adds the windows of one file to the map, reading it in chunks and
// carrying the last 47 bytes over to the next chunk.
void count_file(const std::string& name, Map& counts, std::vector<unsigned char>& buf) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
        std::cerr << "hashmap_peer: cannot open " << name << "\n";
        std::exit(1);
    }
    std::size_t have = 0;  // bytes in buf
    Key key;
    for (;;) {
        std::size_t got = std::fread(buf.data() + have, 1, buf.size() - have, f);
        if (got == 0) break;
        std::size_t end = have + got;
        // Windows ending at buf[kWindow - 1] .. buf[end - 1]; with 47 bytes
        // carried over, the first one ends at the first newly read byte.
        for (std::size_t i = kWindow; i <= end; ++i) {
            std::memcpy(key.data(), buf.data() + i - kWindow, kWindow);
            ++counts.try_emplace(key, 0).first->second;
        }
        have = end < kWindow - 1 ? end : kWindow - 1;
        std::memmove(buf.data(), buf.data() + end - have, have);
    }
    if (std::ferror(f)) {
        std::cerr << "hashmap_peer: read error on " << name << "\n";
        std::exit(1);
    }
    std::fclose(f);
}

void write_output(const char* path, const Map& counts) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::cerr << "hashmap_peer: cannot create " << path << "\n";
        std::exit(1);
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<char> buf;
    buf.reserve(std::size_t(1) << 20);
    char line[9 + 1 + 2 * kWindow + 2];
    for (const auto& [key, count] : counts) {
        std::uint64_t c = count < kCap ? count : kCap;
        char d[7];
        for (int i = 6; i >= 0; --i) {
            d[i] = static_cast<char>('0' + c % 10);
            c /= 10;
        }
        char* p = line;
        *p++ = d[0];
        *p++ = ',';
        *p++ = d[1];
        *p++ = d[2];
        *p++ = d[3];
        *p++ = ',';
        *p++ = d[4];
        *p++ = d[5];
        *p++ = d[6];
        *p++ = '\t';
        for (unsigned char b : key) {
            *p++ = kHex[b >> 4];
            *p++ = kHex[b & 15];
        }
        *p++ = '\r';
        *p++ = '\n';
        buf.insert(buf.end(), line, p);
        if (buf.size() >= (std::size_t(1) << 20) - sizeof line) {
            std::fwrite(buf.data(), 1, buf.size(), out);
            buf.clear();
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), out);
    if (std::fclose(out) != 0) {
        std::cerr << "hashmap_peer: write error on " << path << "\n";
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: hashmap_peer InFile OutFile\n";
        return 2;
    }
    std::vector<std::string> names = read_list(argv[1]);

    // Every window could be distinct, so reserve for all of them.
    std::uint64_t total = 0;
    for (const auto& name : names) total += file_windows(name);
    Map counts;
    counts.reserve(static_cast<std::size_t>(total));

    std::vector<unsigned char> buf(kChunk + kWindow);
    for (const auto& name : names) count_file(name, counts, buf);
    write_output(argv[2], counts);
    return 0;
}
