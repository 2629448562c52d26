#pragma once
// Mount points of the test RTSP server (tests/peers/rtsp_server.py; its header describes each).
// Live pictures are 320x240 at 15 fps (MPEG-2 at 25 fps); audio is AAC-LC, 48 kHz mono.
namespace kestrova::peers::mounts {

constexpr const char* kH264Aac = "/h264";   // live H.264 + AAC (rtpmp4gpay)
constexpr const char* kH264 = "/h264v";     // live H.264 video only
constexpr const char* kH265 = "/h265";      // live H.265 video only
constexpr const char* kH264Slices = "/h264slices";  // live H.264, several slices a picture
constexpr const char* kMjpeg = "/mjpeg";    // live motion JPEG
constexpr const char* kMpeg4 = "/mpeg4";    // live MPEG-4 part 2, one VOP per packet
constexpr const char* kMpeg2 = "/mpeg2";    // live MPEG-2 video
constexpr const char* kFile = "/file";      // H.264 + AAC clip, seekable (not shared)
constexpr const char* kBFrames = "/bframes";  // the --bframes clip: H.264 with B-frames (not shared)

constexpr int kLiveWidth = 320;
constexpr int kLiveHeight = 240;

}  // namespace kestrova::peers::mounts
