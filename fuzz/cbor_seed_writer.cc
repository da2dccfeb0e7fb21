// SPDX-License-Identifier: Apache-2.0
// Writes each "hex" string of the given JSON vector files as a binary file into a folder:
//   cbor_seed_writer OUT_DIR FILE.json...
// A plain scan for "hex": "..." is enough for these files and keeps the helper free of
// dependencies.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR FILE.json...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  int written = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string stem = std::filesystem::path(argv[i]).stem().string();
    const std::string key = "\"hex\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t open = text.find('"', text.find(':', at) + 1);
      const size_t close = text.find('"', open + 1);
      if (open == std::string::npos || close == std::string::npos) break;
      std::string bytes;
      for (size_t k = open + 1; k + 1 < close; k += 2) {
        bytes.push_back(static_cast<char>(std::stoi(text.substr(k, 2), nullptr, 16)));
      }
      std::ofstream(out / (stem + "_" + std::to_string(written++)), std::ios::binary) << bytes;
    }
  }
  std::printf("%d seeds in %s\n", written, out.c_str());
  return 0;
}
