#include "impl/producer/MediaStreamProducerImpl.h"

namespace kestrova {
namespace media {

MediaStreamProducerImpl::~MediaStreamProducerImpl() = default;

void MediaStreamProducerImpl::setDecodingParams(int decoderMode, int pixelFormat) {
    decoderMode_ = decoderMode;
    pixelFormat_ = pixelFormat;
}

void MediaStreamProducerImpl::onRtcpActivity() {}

}  // namespace media
}  // namespace kestrova
