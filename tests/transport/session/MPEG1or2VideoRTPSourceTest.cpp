// MPEG-1/2 video from GStreamer's rtpmpvpay, which packs several pictures
// into one packet and sets the marker bit only at the end of such a group,
// and cut in other ways: every picture must still come out as a frame of
// its own.
#include <gtest/gtest.h>

#include "peers/GstPayloader.h"
#include "transport/session/SessionTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

// Number of picture start codes (00 00 01 00) in a frame.
size_t pictureCodes(Bytes const& f) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < f.size(); ++i) {
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] == 0) ++n;
  }
  return n;
}

// Pictures ffprobe counts in a file.
int ffprobePictures(std::string const& path) {
  std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                        "-of csv=p=0 '" + path + "'";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  int n = -1;
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

// The pictures of an elementary stream, each with the sequence and GOP
// headers in front of it.
std::vector<Bytes> splitPictures(Bytes const& es) {
  std::vector<Bytes> out;
  size_t start = 0;
  bool picture = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    uint8_t code = es[i + 3];
    if ((code == 0xB3 || code == 0xB8 || code == 0x00) && picture) {
      out.emplace_back(es.begin() + long(start), es.begin() + long(i));
      start = i;
      picture = false;
    }
    if (code == 0x00) picture = true;
  }
  out.emplace_back(es.begin() + long(start), es.end());
  return out;
}

Packets withoutMarkers(Packets packets) {
  for (Bytes& p : packets) p[1] &= 0x7F;
  return packets;
}

// The stream in packets that each end one, two or three bytes into a start
// code of a picture, a GOP or a sequence header; only the last is marked.
Packets cutInsideStartCodes(Bytes const& es) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i + 3 < es.size(); ++i) {
    uint8_t code = es[i + 3];
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (code == 0xB3 || code == 0xB8 || code == 0x00)) {
      cuts.push_back(i + 1 + cuts.size() % 3);
    }
  }
  cuts.push_back(es.size());
  Packets packets;
  size_t from = 0;
  for (size_t k = 0; k < cuts.size(); ++k) {
    Bytes payload = {0, 0, 0, 0};
    payload.insert(payload.end(), es.begin() + long(from), es.begin() + long(cuts[k]));
    packets.push_back(makeRTPPacket(uint16_t(500 + k), 3000, 0x4D50, payload, 32, k + 1 == cuts.size()));
    from = cuts[k];
  }
  return packets;
}

struct Case {
  char const* name;
  std::string mtu;  // rtpmpvpay's, or empty: the stream cut inside its start codes
  bool clearMarkers;
  size_t picturesHeldBack;  // the last picture waits for a marker that never comes
};

// The frames made of the packets, once the loop has read them all.
std::vector<CollectedFrame> receiveAll(Packets const& packets) {
  ReceivingSession s(oneMediaSdp("video", 32, ""));
  EXPECT_TRUE(s.ready()) << s.loop.env->getResultMsg();
  if (!s.ready()) return {};
  for (size_t i = 0; i < packets.size(); ++i) {
    s.send(packets[i]);
    if (i % 16 == 15) s.drain();
  }
  s.drain();
  return s.collector->frames;
}

TEST(MPEG1or2VideoRTPSource, EveryPictureOfRtpmpvpayIsAFrame) {
  gstpeer::TempDir dir;
  // Small pictures, so that one packet holds several of them.
  ASSERT_EQ(gstpeer::run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v mpeg2video "
                         "-bf 0 -g 12 -q:v 20 -f mpeg2video IN",
                         60, dir.path()),
            0);
  Bytes es = gstpeer::readFile(dir.file("IN"));
  int pictures = ffprobePictures(dir.file("IN"));
  ASSERT_EQ(pictures, 50);
  std::vector<Bytes> expected = splitPictures(es);
  ASSERT_EQ(expected.size(), size_t(pictures));
  Case const cases[] = {
      {"as sent", "1400", false, 0},
      {"pictures split between packets", "300", false, 0},
      {"no marker bits", "1400", true, 1},
      {"start codes cut between packets", "", false, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Packets packets = c.mtu.empty() ? cutInsideStartCodes(es)
                                    : gstpeer::capture("filesrc location='" + dir.file("IN") +
                                                       "' ! mpegvideoparse ! rtpmpvpay mtu=" + c.mtu);
    ASSERT_GT(packets.size(), 5u);
    if (c.clearMarkers) packets = withoutMarkers(packets);
    auto frames = receiveAll(packets);
    ASSERT_EQ(frames.size(), size_t(pictures) - c.picturesHeldBack);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(pictureCodes(frames[i].data), 1u) << i;
      // A picture that only the next packet shows complete ends with a
      // stuffing byte.
      Bytes picture = frames[i].data;
      if (picture.size() == expected[i].size() + 1 && picture.back() == 0) picture.pop_back();
      EXPECT_TRUE(picture == expected[i]) << i << ": " << frames[i].data.size() << " bytes, not " << expected[i].size();
      // Pictures that share a time stamp are 40 ms apart (25 per second).
      if (i == 0) continue;
      int64_t step = (frames[i].presentationTime.tv_sec - frames[i - 1].presentationTime.tv_sec) * INT64_C(1000000) +
                     (frames[i].presentationTime.tv_usec - frames[i - 1].presentationTime.tv_usec);
      EXPECT_EQ(step, 40000) << i;
    }
  }
}

}  // namespace
