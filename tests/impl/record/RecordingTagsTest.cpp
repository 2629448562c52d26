/*
 * Checks the text tags written into a recording and how they are read back. Metadata is a string
 * map that build turns, together with a time, into pairs of key and text. read goes the other way
 * and adds what it finds in one tag's text to the caller's map, so several tags can fill the same
 * map. clipStart turns the StartTime entry of such a map into a time_t, which closes the circle on
 * the second that build was given.
 */
#include <gtest/gtest.h>

#include <string>

#include "impl/record/RecordingTags.h"

using namespace kestrova::media;

namespace {

// 1704067200 is 2024-01-01 00:00:00 UTC; the five extra seconds make the seconds field visible in
// the expected text.
const time_t k20240101_000005 = 1704067205;

// Returns the first match; the marker keeps a missing tag apart from one written with an empty
// value.
std::string tag(const std::string& key, const RecordingTags::Metadata& m, time_t t) {
  for (const auto& entry : RecordingTags::build(m, t)) {
    if (entry.first == key) return entry.second;
  }
  return "<none>";
}

TEST(RecordingTagsTest, WritesTheTagsFromMetadataAndFirstFrameTime) {
  RecordingTags::Metadata m = {{"Id", "12"}, {"Name", "Front door"}, {"TimeZone", "+01:00"},
                               {"Location", "Gate"}, {"Note", "north"}, {"SystemName", "Site"}};
  EXPECT_EQ(tag("title", m, k20240101_000005),
            "Media data:\nCamera: [12] Front door\nSound: [] \nStart time (UTC): 2024/01/01 00:00:05\n"
            "Time offset from UTC: +01:00");
  EXPECT_EQ(tag("year", m, k20240101_000005), "2024");
  EXPECT_EQ(tag("author", m, k20240101_000005), "Camera: [12] Front door\nLocation: Gate\nAdditional: north");
  EXPECT_EQ(tag("copyright", m, k20240101_000005), "Name: Site\nLocation: \nContact: ");
  EXPECT_EQ(tag("genre", {}, k20240101_000005), "Security/Surveillance");
  EXPECT_EQ(tag("album", m, k20240101_000005), "Camera: [12] Front door");
}

TEST(RecordingTagsTest, ReadsLabelsBack) {
  RecordingTags::Metadata m;
  RecordingTags::read("title",
                      "Media data:\nCamera: [12] Front door\nSound: [] \nStart time (UTC): 2024/01/01 00:00:05\n"
                      "Time offset from UTC: ",
                      m);
  EXPECT_EQ(m["Id"], "12");
  EXPECT_EQ(m["Name"], "Front door");
  EXPECT_EQ(m["AudioId"], "");
  EXPECT_EQ(m["AudioName"], "");
  EXPECT_EQ(m["StartTime"], "2024/01/01 00:00:05");
  // count does not insert the key as operator[] would, so this shows that a label with nothing
  // after it leaves no entry.
  EXPECT_EQ(m.count("TimeZone"), 0u);
  EXPECT_EQ(RecordingTags::clipStart(m), k20240101_000005);

  // "(local)" sorts after "(UTC)" and wins; labels are found mid-line.
  RecordingTags::Metadata local;
  RecordingTags::read("title", "x Start time (local): 2024/02/02 10:00:00\nStart time (UTC): 2024/01/01 00:00:05",
                      local);
  EXPECT_EQ(local["StartTime"], "2024/02/02 10:00:00");

  RecordingTags::Metadata all;
  RecordingTags::read("author", "Camera: [1] x\nLocation: Gate\nAdditional: north", all);
  RecordingTags::read("copyright", "Name: Site\nLocation: Town\nContact: me", all);
  RecordingTags::read("comment", "Time Zone: +1\nPTZ: yes\nGEO Altitude: 5", all);
  EXPECT_EQ(all["Location"], "Gate");
  EXPECT_EQ(all["Note"], "north");
  EXPECT_EQ(all["SystemLocation"], "Town");
  EXPECT_EQ(all["ContactInfo"], "me");
  EXPECT_EQ(all["TimeZone"], "+1");
  EXPECT_EQ(all["PTZ"], "yes");
  EXPECT_EQ(all["GeoAlt"], "5");
  EXPECT_EQ(all.count("Id"), 0u);
}

TEST(RecordingTagsTest, ClipStartNeedsAReadablePositiveTime) {
  EXPECT_EQ(RecordingTags::clipStart({}), 0);
  EXPECT_EQ(RecordingTags::clipStart({{"StartTime", "yesterday"}}), 0);
  // The epoch itself comes out as 0, the same value as an absent or unreadable time.
  EXPECT_EQ(RecordingTags::clipStart({{"StartTime", "1970/01/01 00:00:00"}}), 0);
  // 1704067200 plus 30 days (2592000) plus 13:59:30 (50370), read as UTC.
  EXPECT_EQ(RecordingTags::clipStart({{"StartTime", "2024/01/31 13:59:30"}}), 1706709570);
}

}  // namespace
