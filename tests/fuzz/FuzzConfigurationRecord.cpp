// The avcC and hvcC records of a recording's video track: the first byte
// picks the kind, the rest is the record.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "impl/producer/ConfigurationRecord.h"

using kestrova::media::ConfigurationRecord;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> record(data + 1, data + size);  // exact size, so overreads show
  std::vector<uint8_t> sets = (data[0] & 1) ? ConfigurationRecord::hvccToParameterSets(record.data(), record.size())
                                            : ConfigurationRecord::avccToParameterSets(record.data(), record.size());
  if (sets.size() > ConfigurationRecord::kParameterSetsCapacity) __builtin_trap();
  return 0;
}
