// The descriptive tags read back from a recording: the first byte picks
// the tag, the rest is its text; the same text then goes through every tag
// (several tags may fill one key), and the clip start is read from what
// the tags gave.

#include <cstddef>
#include <cstdint>
#include <string>

#include "impl/record/RecordingTags.h"

using kestrova::media::RecordingTags;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  // The tags the file producer reads, and one it does not.
  char const* const tags[] = {"title", "comment", "copyright", "author", "genre"};
  RecordingTags::Metadata metadata;
  std::string text(reinterpret_cast<char const*>(data + 1), size - 1);
  RecordingTags::read(tags[data[0] % (sizeof tags / sizeof tags[0])], text, metadata);
  (void)RecordingTags::clipStart(metadata);
  for (char const* tag : tags) RecordingTags::read(tag, text, metadata);
  (void)RecordingTags::clipStart(metadata);
  return 0;
}
