#pragma once
// Facade of a hardware video decoder for the video consumer's hardware mode.
// This system has no hardware implementation, so createNew gives none and
// the consumer decodes in software. Used on one consumer's decoding thread.
#include <cstdint>

struct AVFrame;

namespace kestrova {
namespace media {

class VDAImpl;

class VDA {
public:
  // The facade over the system's implementation; null when there is none.
  static VDA* createNew();

  // Takes ownership of `implementation`.
  explicit VDA(VDAImpl* implementation);
  virtual ~VDA();

  VDA(const VDA&) = delete;
  VDA& operator=(const VDA&) = delete;

  int init(int codecId);
  int setup(void* output1, void* output2, int width, int height, const uint8_t* parameterSets, int length);
  void copyPicture(AVFrame* destination, const AVFrame* source);
  void close();

private:
  VDAImpl* impl_;
};

}  // namespace media
}  // namespace kestrova
