// The descriptive tags read back from a recording: the first byte picks
// the tag, the rest is its text; the clip start is then read from what the
// tags gave.

#include <cstddef>
#include <cstdint>
#include <string>

#include "impl/record/RecordingTags.h"

using kestrova::media::RecordingTags;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  char const* const tags[] = {"comment", "description", "title", "artist", "album", "genre", "copyright",
                              "encoder", "creation_time", "date", "synopsis", "episode_id"};
  RecordingTags::Metadata metadata;
  std::string text(reinterpret_cast<char const*>(data + 1), size - 1);
  RecordingTags::read(tags[data[0] % (sizeof tags / sizeof tags[0])], text, metadata);
  // Every tag over the same text: several tags may fill one key.
  for (char const* tag : tags) RecordingTags::read(tag, text, metadata);
  (void)RecordingTags::clipStart(metadata);
  return 0;
}
