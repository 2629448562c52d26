#pragma once
// Writes fuzzing seeds: tests that build well-formed (and deliberately
// broken) inputs save them as the starting corpus of a fuzz target, in
// <build>/fuzz-corpus/<target>/ (KS_FUZZ_CORPUS_DIR). scripts/fuzz starts
// each target from its folder.

#include <cstdint>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

inline void writeFuzzSeed(std::string const& target, std::string const& name, std::vector<uint8_t> const& bytes) {
#ifdef KS_FUZZ_CORPUS_DIR
  std::string dir = std::string(KS_FUZZ_CORPUS_DIR);
  mkdir(dir.c_str(), 0755);
  dir += "/" + target;
  mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
#else
  (void)target;
  (void)name;
  (void)bytes;
#endif
}
