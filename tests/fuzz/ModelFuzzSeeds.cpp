// Writes the fuzz target's seed corpus (ModelFuzzSeeds.hpp) into a folder.
// Usage: model_fuzz_seeds <folder>

#include "platform/base/Error.hpp"
#include "tests/fuzz/ModelFuzzSeeds.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: model_fuzz_seeds <folder>\n";
    return 2;
  }
  // Building the seeds is inside the try as well, so a throw while building or a failed write ends
  // with the message and exit code 1.
  try {
    for (const auto& [name, bytes] : fuzzseeds::all()) {
      // Each seed is written as <name>.bin in the given folder, which must already exist.
      std::ofstream out(std::string(argv[1]) + "/" + name + ".bin", std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      if (!out) throw platform::Error("seeds", 1, std::string("cannot write ") + name);
    }
  } catch (const std::exception& e) {
    std::cerr << "model_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
