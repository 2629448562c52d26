/*
 * Wraps one FAAD2 decoder handle, kept as an untyped pointer. open() must succeed first, then
 * init() passes the stream's configuration and setPcm16() picks the sample format; decode() then
 * runs once per frame.
 */
#include "impl/consumer/AacDecoder.h"

#include <neaacdec.h>

namespace kestrova {
namespace media {

AacDecoder::AacDecoder() : handle_(nullptr) {}

AacDecoder::~AacDecoder() {
  if (handle_ != nullptr) NeAACDecClose(static_cast<NeAACDecHandle>(handle_));
}

bool AacDecoder::open() {
  if (handle_ == nullptr) handle_ = NeAACDecOpen();
  return handle_ != nullptr;
}

// A negative result means failure; without a handle or configuration, sampleRate and channels are
// left as they were.
long AacDecoder::init(const uint8_t* config, size_t length, unsigned long& sampleRate, unsigned char& channels) {
  if (handle_ == nullptr || config == nullptr) return -1;
  // FAAD2 does not write the configuration bytes.
  return NeAACDecInit2(static_cast<NeAACDecHandle>(handle_), const_cast<unsigned char*>(config),
                       static_cast<unsigned long>(length), &sampleRate, &channels);
}

// decode() hands the samples out as int16_t, which holds only with this output format.
void AacDecoder::setPcm16() {
  if (handle_ == nullptr) return;
  NeAACDecConfigurationPtr configuration = NeAACDecGetCurrentConfiguration(static_cast<NeAACDecHandle>(handle_));
  configuration->outputFormat = FAAD_FMT_16BIT;
  NeAACDecSetConfiguration(static_cast<NeAACDecHandle>(handle_), configuration);
}

AacDecoder::Output AacDecoder::decode(const uint8_t* data, size_t size) {
  Output out;
  if (handle_ == nullptr) {
    out.error = -1;
    out.errorText = "decoder not open";
    return out;
  }
  NeAACDecFrameInfo info;
  void* samples = NeAACDecDecode(static_cast<NeAACDecHandle>(handle_), &info, const_cast<unsigned char*>(data),
                                 static_cast<unsigned long>(size));
  if (info.error != 0) {
    out.error = info.error;
    out.errorText = NeAACDecGetErrorMessage(info.error);
    return out;
  }
  // FAAD2 counts samples over all channels, so 1024 per channel in stereo gives 2048. The PCM
  // stays in the decoder's own buffer: use it before the next decode() or the destructor.
  out.channels = info.channels;
  out.samples = samples != nullptr ? info.samples : 0;
  out.pcm = static_cast<const int16_t*>(samples);
  return out;
}

}  // namespace media
}  // namespace kestrova
