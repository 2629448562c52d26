#pragma once
// One FAAD2 AAC decoder: configured from the stream's AudioSpecificConfig,
// decodes one access unit at a time into interleaved 16-bit PCM.
// Used by one audio consumer on its feeding thread.
#include <cstddef>
#include <cstdint>

namespace kestrova {
namespace media {

class AacDecoder {
public:
  struct Output {
    int error = 0;                 // FAAD2's error number, 0 = none
    const char* errorText = "";    // FAAD2's text for it
    int channels = 0;
    unsigned long samples = 0;     // over all channels
    const int16_t* pcm = nullptr;  // owned by the decoder until the next call
  };

  AacDecoder();
  ~AacDecoder();

  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  bool open();
  // Negative when FAAD2 refuses the configuration bytes.
  long init(const uint8_t* config, size_t length, unsigned long& sampleRate, unsigned char& channels);
  // 16-bit output.
  void setPcm16();
  Output decode(const uint8_t* data, size_t size);
  bool isOpen() const { return handle_ != nullptr; }

private:
  void* handle_;
};

}  // namespace media
}  // namespace kestrova
