// Each codec source fed by the GStreamer payloader of its format: the frames
// it assembles are compared with the payloader's input.
#include <gtest/gtest.h>

#include <functional>

#include "peers/GstPayloader.h"
#include "transport/session/SessionTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

// Serves the checks in which the joined bytes matter and not where one frame ends.
Bytes concat(Frames const& frames) {
  Bytes out;
  for (auto const& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Positions of the start codes 00 00 01 <code> for which accept(code) holds.
std::vector<size_t> startCodes(Bytes const& data, std::function<bool(uint8_t)> const& accept) {
  std::vector<size_t> at;
  // Written as i + 3 < size() because size() - 3 would wrap round for data shorter than three
  // bytes.
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && accept(data[i + 3])) at.push_back(i);
  }
  return at;
}

// The codes at which a VOP ends, 0xB6 being the start of the next one. Others, such as 0xB2 for
// user data, do not cut, so what they introduce stays with the VOP before it.
bool isPictureLevel(uint8_t code) { return code == 0xB0 || code == 0xB3 || code == 0xB5 || code == 0xB6 || code <= 0x2F; }

// The VOPs of an MPEG-4 part 2 stream, each up to the next picture-level start code.
Frames vops(Bytes const& es) {
  Frames out;
  auto codes = startCodes(es, isPictureLevel);
  for (size_t k = 0; k < codes.size(); ++k) {
    // Headers between VOPs are left out. Input and received frames both pass through here, so the
    // comparison does not depend on which frame carries the headers.
    if (es[codes[k] + 3] != 0xB6) continue;
    size_t end = k + 1 < codes.size() ? codes[k + 1] : es.size();
    out.emplace_back(es.begin() + static_cast<long>(codes[k]), es.begin() + static_cast<long>(end));
  }
  return out;
}

// Raw access units of an ADTS stream.
Frames adtsFrames(Bytes const& adts) {
  Frames out;
  size_t pos = 0;
  // The shortest ADTS header has 7 bytes; with fewer left there is no length to read.
  while (pos + 7 <= adts.size()) {
    // A set lowest bit means that no checksum follows; otherwise the header is two bytes longer.
    size_t header = (adts[pos + 1] & 1) ? 7 : 9;
    // 13 bits spread over three bytes, counting the header too. With 0x80, 0x20 and 0x7F at
    // offsets 3 to 5 this is 0 | 256 | 3 = 259, which leaves 252 bytes of audio after a 7-byte
    // header.
    size_t length = ((adts[pos + 3] & 3u) << 11) | (adts[pos + 4] << 3) | (adts[pos + 5] >> 5);
    // A length of 0 would keep pos where it is for good, and one past the end would read outside
    // the data. A unit that is cut off is dropped.
    if (length < header || pos + length > adts.size()) break;
    out.emplace_back(adts.begin() + static_cast<long>(pos + header), adts.begin() + static_cast<long>(pos + length));
    pos += length;
  }
  return out;
}

// Turns JPEGs into raw pixels, so that pictures are compared and not their headers, which the
// receiver builds anew from the RTP fields. A second call overwrites the output file, but the
// bytes of the first have been returned by then.
Bytes decodeJPEGs(gstpeer::TempDir const& dir, std::string const& input) {
  std::string out = dir.file("decoded.yuv");
  gstpeer::run("ffmpeg -v error -y -f mjpeg -i '" + input + "' -f rawvideo -pix_fmt yuv420p '" + out + "'");
  return gstpeer::readFile(out);
}

// Returns void because ASSERT_NE leaves the function with a plain return when it fails.
void writeFile(std::string const& path, Bytes const& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// One codec from making the input to judging the frames. makeInput, pipeline and check share one
// scratch folder, so a check can read IN again.
struct Case {
  char const* name;
  std::string sdp;
  std::string makeInput;  // shell line run in the scratch folder, writing the file IN
  std::string pipeline;   // gst-launch-1.0 description ending in the payloader
  std::function<void(gstpeer::TempDir const&, Frames const&)> check;
};

// 10 pictures a second for 1.5 seconds make the 15 that the MPEG checks count on.
std::string const kVideo = "-f lavfi -i testsrc=size=160x120:rate=10 -t 1.5 -pix_fmt yuv420p";

std::vector<Case> cases() {
  return {
      {"H.264 (single NAL, STAP-A, FU-A)", oneMediaSdp("video", 96, "H264/90000"),
       "ffmpeg -v error -y " + kVideo + " -c:v libx264 -bf 0 -g 5 -x264-params slices=1 -f h264 IN",
       "filesrc location=IN ! h264parse ! rtph264pay mtu=400 aggregate-mode=zero-latency",
       [](gstpeer::TempDir const& dir, Frames const& frames) {
         // One frame is expected for each NAL unit, in order, whether it travelled alone, with
         // others or in fragments.
         Frames expected = gstpeer::splitAnnexB(gstpeer::readFile(dir.file("IN")));
         ASSERT_GT(expected.size(), 10u);
         EXPECT_EQ(frames, expected);
       }},
      {"JPEG with in-band tables", oneMediaSdp("video", 26, ""),
       "gst-launch-1.0 -q videotestsrc num-buffers=6 ! video/x-raw,format=I420,width=320,height=240,framerate=10/1 "
       "! jpegenc quality=60 ! filesink location=IN",
       "filesrc location=IN ! jpegparse ! rtpjpegpay mtu=1000",
       [](gstpeer::TempDir const& dir, Frames const& frames) {
         ASSERT_EQ(frames.size(), 6u);
         writeFile(dir.file("received.mjpeg"), concat(frames));
         Bytes expected = decodeJPEGs(dir, dir.file("IN"));
         // yuv420p takes 3/2 bytes a pixel: 320 * 240 * 3 / 2 = 115200 for a picture and 691200
         // for six. Without this check two failed decodes would both be empty and compare equal.
         ASSERT_EQ(expected.size(), 6u * 320 * 240 * 3 / 2);
         EXPECT_TRUE(decodeJPEGs(dir, dir.file("received.mjpeg")) == expected);
       }},
      {"MP4V-ES with aggregated VOPs", oneMediaSdp("video", 96, "MP4V-ES/90000"),
       "ffmpeg -v error -y " + kVideo + " -c:v mpeg4 -bf 0 -g 5 -q:v 20 -f m4v IN",
       "filesrc location=IN ! mpeg4videoparse ! rtpmp4vpay",
       [](gstpeer::TempDir const& dir, Frames const& frames) {
         Frames expected = vops(gstpeer::readFile(dir.file("IN")));
         ASSERT_EQ(expected.size(), 15u);
         Frames received;
         for (auto const& f : frames) {
           // VOPs that shared a packet must come out as separate frames, so each frame holds one
           // VOP start code.
           EXPECT_EQ(startCodes(f, [](uint8_t c) { return c == 0xB6; }).size(), 1u);
           Frames v = vops(f);
           received.insert(received.end(), v.begin(), v.end());
         }
         EXPECT_EQ(received, expected);
       }},
      {"MPEG-2 video", oneMediaSdp("video", 32, ""),
       "ffmpeg -v error -y " + kVideo + " -c:v mpeg2video -bf 0 -g 5 -f mpeg2video IN",
       "filesrc location=IN ! mpegvideoparse ! rtpmpvpay mtu=700",
       [](gstpeer::TempDir const& dir, Frames const& frames) {
         ASSERT_EQ(frames.size(), 15u);
         for (auto const& f : frames) EXPECT_EQ(startCodes(f, [](uint8_t c) { return c == 0x00; }).size(), 1u);
         // Sequence and GOP headers travel inside the frames, so joining them gives back the whole
         // file without a gap.
         EXPECT_TRUE(concat(frames) == gstpeer::readFile(dir.file("IN")));
       }},
      {"AAC (MPEG4-GENERIC)",
       oneMediaSdp("audio", 96, "MPEG4-GENERIC/16000/1",
                   "streamtype=5;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;indexdeltalength=3"),
       "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 1 -ac 1 -c:a aac -f adts IN",
       "filesrc location=IN ! aacparse ! rtpmp4gpay",
       [](gstpeer::TempDir const& dir, Frames const& frames) {
         // The source delivers units without ADTS headers, so these are taken off the input as
         // well.
         Frames expected = adtsFrames(gstpeer::readFile(dir.file("IN")));
         ASSERT_GT(expected.size(), 10u);
         EXPECT_EQ(frames, expected);
       }},
      {"PCMU", oneMediaSdp("audio", 0, ""),
       "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.5 -ac 1 src.wav && "
       "gst-launch-1.0 -q filesrc location=src.wav ! wavparse ! audioconvert ! mulawenc ! filesink location=IN",
       "filesrc location=src.wav ! wavparse ! audioconvert ! mulawenc ! rtppcmupay",
       [](gstpeer::TempDir const& dir, Frames const& frames) {
         EXPECT_GT(frames.size(), 1u);
         // Samples have no frame borders of their own and the payloader decides where to cut, so
         // only the joined bytes can be compared.
         EXPECT_TRUE(concat(frames) == gstpeer::readFile(dir.file("IN")));
       }},
  };
}

TEST(RTPSourcePayloader, FramesEqualThePayloaderInput) {
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    gstpeer::TempDir dir;
    ASSERT_EQ(gstpeer::run(c.makeInput, 60, dir.path()), 0);
    // Must be ready before the sender starts: its port goes into the command line, and UDP packets
    // sent to a closed port are lost.
    ReceivingSession s(c.sdp);
    ASSERT_TRUE(s.ready()) << s.loop.env->getResultMsg();
    // sync=false sends as fast as possible instead of at the pace of the time stamps. The folder
    // is the one makeInput wrote to, so IN and src.wav are found there.
    pid_t pid = gstpeer::spawn("gst-launch-1.0 -q " + c.pipeline + " ! udpsink sync=false host=127.0.0.1 port=" +
                                   std::to_string(s.port()),
                               60, dir.path());
    s.runUntilExited(pid);
    c.check(dir, s.frames());
  }
}

}  // namespace
