// Writes the checkpoint fuzz target's seed corpus (CheckpointFuzzSeeds.hpp) into a folder.
// Usage: checkpoint_fuzz_seeds <folder>

#include "tests/fuzz/CheckpointFuzzSeeds.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: checkpoint_fuzz_seeds <folder>\n";
    return 2;
  }
  // CHECKPOINT_FIXTURE is a path fixed at build time; the fixture is read whole because it becomes
  // one seed, byte for byte.
  std::ifstream in(CHECKPOINT_FIXTURE, std::ios::binary);
  std::ostringstream fixture;
  fixture << in.rdbuf();
  // Checking both the stream and the size stops on a missing or empty fixture before any seed is
  // written.
  if (!in || fixture.str().empty()) {
    std::cerr << "checkpoint_fuzz_seeds: cannot read " << CHECKPOINT_FIXTURE << "\n";
    return 1;
  }
  for (const auto& [name, bytes] : fuzzseeds::checkpoints(fixture.str())) {
    // The folder must already exist; a failed open leaves the stream failed, so the check after
    // the write reports it too.
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << "checkpoint_fuzz_seeds: cannot write " << name << "\n";
      return 1;
    }
  }
  return 0;
}
