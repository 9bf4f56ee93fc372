// Helpers for the archive tests: a temporary folder, files, and external tools.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/archive/byte_source.h"

namespace platform::archive::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kil-archive-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool hasTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; true when it exits with status 0.
inline bool run(const std::string& cmd) {
  return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Reads src to its end, or to its first error.
inline Result<std::string> drain(ByteSource& src, std::size_t chunk = 100000) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto got = src.read(buf.data(), buf.size());
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

// Text with long repeats and some noise: compresses, yet exercises every path.
inline std::string sampleData(std::size_t n, unsigned seed = 1) {
  std::string s;
  s.reserve(n);
  unsigned x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    if ((x >> 16) % 4 == 0) {
      s += static_cast<char>(x >> 24);
    } else {
      s += "line " + std::to_string(s.size() % 977) + " of the sample\n";
    }
  }
  s.resize(n);
  return s;
}

}  // namespace platform::archive::testing
