#pragma once
// The decoder configuration records of a ".mov" video track (avcC for
// H.264, hvcC for HEVC) turned into the start-code form the video consumer
// takes as parameter sets. Plain functions over the record's bytes that never
// read outside them; any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova {
namespace media {

class ConfigurationRecord {
public:
  // The most bytes of parameter sets handed on.
  static const size_t kParameterSetsCapacity = 1024;

  // avcC: every sequence and picture parameter set the record counts, the
  // first as it stands, each later one after a start code. Empty when the record is shorter than
  // its fixed part.
  static std::vector<uint8_t> avccToParameterSets(const uint8_t* data, size_t size);
  // hvcC: every unit of every array, a start code before each unit of the
  // second array on. Empty for a record too short to hold its arrays or one
  // that is already in start-code form.
  static std::vector<uint8_t> hvccToParameterSets(const uint8_t* data, size_t size);
};

}  // namespace media
}  // namespace kestrova
