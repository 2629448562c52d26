/*
 * Turns a recording's metadata map into multi-line tag texts and parses such texts back into a
 * map. build writes labelled lines, and read looks for the labels through one table, so a label
 * changed on one side has to be changed on the other or its value is lost on reading. Times share
 * one format: formatUtc writes it and clipStart parses it, both in UTC. No state is kept between
 * calls.
 */
#include "impl/record/RecordingTags.h"

#include <algorithm>
#include <cstring>

namespace kestrova {
namespace media {

namespace {

const char* const kTimeFormat = "%Y/%m/%d %H:%M:%S";

// A missing key gives an empty string, so build still writes its label with nothing after it.
std::string value(const RecordingTags::Metadata& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

struct Label {
  const char* tag;
  const char* label;
  const char* key;   // the key filled
  const char* name;  // a second key after "] " (bracketed labels), else null
};

// Bracketed labels include the "[", so the text after them starts with the id. The camera and
// sound lines that build repeats under other tags have no entry here and are read from the title
// alone.
const Label kLabels[] = {
    {"title", "Camera: [", "Id", "Name"},
    {"title", "Sound: [", "AudioId", "AudioName"},
    {"title", "Start time (UTC): ", "StartTime", nullptr},
    {"title", "Start time (local): ", "StartTime", nullptr},
    {"title", "End time (local): ", "EndTime", nullptr},
    {"comment", "Time Zone: ", "TimeZone", nullptr},
    {"comment", "PTZ: ", "PTZ", nullptr},
    {"comment", "Motion Detection: ", "MD", nullptr},
    {"comment", "Analytics: ", "Analytics", nullptr},
    {"comment", "GEO Latitude: ", "GeoLat", nullptr},
    {"comment", "GEO Longitude: ", "GeoLong", nullptr},
    {"comment", "GEO Altitude: ", "GeoAlt", nullptr},
    {"comment", "Source: ", "Source", nullptr},
    {"comment", "System message: ", "SystemMessage", nullptr},
    {"comment", "Operator message: ", "OperatorMessage", nullptr},
    {"copyright", "Name: ", "SystemName", nullptr},
    {"copyright", "Location: ", "SystemLocation", nullptr},
    {"copyright", "Contact: ", "ContactInfo", nullptr},
    {"author", "Location: ", "Location", nullptr},
    {"author", "Additional: ", "Note", nullptr},
};

}  // namespace

std::string RecordingTags::formatUtc(time_t seconds) {
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[64];
  // strftime returns 0 when the text does not fit, which gives an empty string; 0 seconds gives
  // "1970/01/01 00:00:00".
  size_t n = strftime(text, sizeof(text), kTimeFormat, &tm);
  return std::string(text, n);
}

std::vector<std::pair<std::string, std::string>> RecordingTags::build(const Metadata& m, time_t firstFrame) {
  const std::string id = value(m, "Id");
  const std::string name = value(m, "Name");
  const std::string audioId = value(m, "AudioId");
  const std::string audioName = value(m, "AudioName");
  const std::string zone = value(m, "TimeZone");
  struct tm tm {};
  gmtime_r(&firstFrame, &tm);
  std::vector<std::pair<std::string, std::string>> tags;
  tags.emplace_back("title", "Media data:\nCamera: [" + id + "] " + name + "\nSound: [" + audioId + "] " +
                                 audioName + "\nStart time (UTC): " + formatUtc(firstFrame) +
                                 "\nTime offset from UTC: " + zone);
  tags.emplace_back("comment", "Camera: [" + id + "] " + name + "\nSound: [" + audioId + "] " + audioName +
                                   "\nTime Zone: " + zone + "\nPTZ: " + value(m, "PTZ") +
                                   "\nMotion Detection: " + value(m, "MD") + "\nAnalytics: " +
                                   value(m, "Analytics") + "\nGEO Latitude: " + value(m, "GeoLat") +
                                   "\nGEO Longitude: " + value(m, "GeoLong") + "\nGEO Altitude: " +
                                   value(m, "GeoAlt"));
  tags.emplace_back("copyright", "Name: " + value(m, "SystemName") + "\nLocation: " + value(m, "SystemLocation") +
                                     "\nContact: " + value(m, "ContactInfo"));
  tags.emplace_back("author", "Camera: [" + id + "] " + name + "\nLocation: " + value(m, "Location") +
                                  "\nAdditional: " + value(m, "Note"));
  tags.emplace_back("album", "Camera: [" + id + "] " + name);
  tags.emplace_back("genre", "Security/Surveillance");
  // tm_year counts from 1900, so 124 becomes "2024"; the year is the UTC one, like the start time
  // in the title.
  tags.emplace_back("year", std::to_string(tm.tm_year + 1900));
  return tags;
}

void RecordingTags::read(const std::string& tag, const std::string& text, Metadata& metadata) {
  // Labels of one tag in byte order of the label text: a later label that
  // fills the same key wins ("Start time (local): " over "(UTC)").
  std::vector<const Label*> labels;
  // A tag without entries in the table leaves the list empty and the metadata untouched.
  for (const Label& l : kLabels) {
    if (tag == l.tag) labels.push_back(&l);
  }
  std::sort(labels.begin(), labels.end(),
            [](const Label* a, const Label* b) { return strcmp(a->label, b->label) < 0; });
  for (const Label* l : labels) {
    size_t at = text.find(l->label);
    if (at == std::string::npos) continue;
    size_t from = at + strlen(l->label);
    // The value ends at the line break, or at the end of the text for the last line, and may be
    // empty.
    size_t end = text.find('\n', from);
    std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (l->name == nullptr) {
      metadata[l->key] = line;
      continue;
    }
    // Splits at the first "] ": "7] Gate" gives "7" to the key and "Gate" to the name. Without it
    // the whole line goes to the key and the name keeps its old value.
    size_t close = line.find("] ");
    if (close == std::string::npos) {
      metadata[l->key] = line;
      continue;
    }
    metadata[l->key] = line.substr(0, close);
    metadata[l->name] = line.substr(close + 2);
  }
}

int64_t RecordingTags::clipStart(const Metadata& metadata) {
  auto it = metadata.find("StartTime");
  if (it == metadata.end()) return 0;
  struct tm tm {};
  const char* end = strptime(it->second.c_str(), kTimeFormat, &tm);
  if (end == nullptr) return 0;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone: "1970/01/02
  // 00:00:00" gives 86400.
  time_t seconds = timegm(&tm);
  return seconds > 0 ? static_cast<int64_t>(seconds) : 0;
}

}  // namespace media
}  // namespace kestrova
