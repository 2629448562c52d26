#pragma once
// What the video consumer knows of its stream, handed to the recorder with
// every frame. Valid only during the call that carries it.

struct AVCodec;

namespace kestrova {
namespace media {

struct RecorderStreamInfo {
  const AVCodec* codec = nullptr;  // the decoder's codec (id and short name)
  int width = 0;
  int height = 0;
  const unsigned char* config = nullptr;  // 00 00 00 01 + the last parameter sets, or null
  int configLength = 0;
};

}  // namespace media
}  // namespace kestrova
