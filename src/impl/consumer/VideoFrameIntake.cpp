/*
 * Turns each incoming video unit into either a planned frame or state kept for later ones. take
 * sorts units by codec and type: in-band parameter sets gather in pending_, an SEI unit that
 * carries the header goes to sei_, and a unit that becomes a frame fills a Plan with its bytes,
 * time, metadata and exact size. The caller allocates that size and calls write, which copies
 * everything into the block. Each write must come before pending_ changes again, because the size
 * was worked out from it, and while the unit's bytes still exist.
 */
#include "impl/consumer/VideoFrameIntake.h"

#include <cstring>

#include "impl/frame/InBandHeader.h"
#include "impl/Mutex.h"
#include "transport/eventloop/UsageEnvironment.h"

namespace kestrova {
namespace media {

namespace {

const uint8_t* const kStartCode = VideoCodec::kStartCode;

// The strict bound also guarantees a byte after the start code, so callers may read the unit
// header at p + 4.
bool startCodeAt(const uint8_t* data, size_t size, size_t p) {
  return p + 4 < size && VideoCodec::startCode4At(data + p);
}

// H.264 slices (types 1 and 5, and their 17 and 21 aliases).
bool h264SliceHeader(uint8_t header) { return (header & 0x1B) == 1; }

// Type 32, the VPS, counts as well, so a cut made at this point keeps parameter sets that stand in
// front of the picture.
bool hevcPictureType(int type) { return (type >= 0 && type <= 9) || type == 19 || type == 20 || type == 32; }

}  // namespace

VideoFrameIntake::VideoFrameIntake(UsageEnvironment& env, VideoCodec::Kind kind, bool transcoded)
    : env_(env), kind_(kind), transcoded_(transcoded) {}

// Each set is stored behind its own start code: sets of 20 and 6 bytes take 24 + 10 = 34. A
// refused set leaves those already gathered untouched.
bool VideoFrameIntake::appendPending(const uint8_t* data, size_t size) {
  if (size > kMaxParameterSet || pending_.size() + 4 + size > kParameterSetsCapacity) {
    env_ << "No more space for h264 params\n";
    return false;
  }
  pending_.insert(pending_.end(), kStartCode, kStartCode + 4);
  pending_.insert(pending_.end(), data, data + size);
  return true;
}

// Replaces the previous carrier; readHeader does not clear it, so it serves every following unit
// until the next one arrives.
void VideoFrameIntake::keepSei(const uint8_t* data, size_t size) {
  size_t n = size < kSeiCapacity ? size : kSeiCapacity;
  sei_.assign(data, data + n);
}

void VideoFrameIntake::setParameterSets(const uint8_t* bytes, unsigned length) {
  if (bytes == nullptr) length = 0;
  sessionSets_.assign(bytes, bytes + length);
  // Sets that are too long are still kept as the session's, but pending_ stays as it was.
  if (length + 4 > kParameterSetsCapacity) {
    env_ << "No more space for h264 params\n";
    return;
  }
  // Assigns rather than appends: sets gathered earlier are discarded.
  pending_.assign(kStartCode, kStartCode + 4);
  pending_.insert(pending_.end(), bytes, bytes + length);
}

bool VideoFrameIntake::take(const uint8_t* data, unsigned size, const struct timeval& time, bool inBand,
                            const std::string* metadata, int serverVersion, Plan& plan) {
  if (data == nullptr || size == 0) return false;
  // The SEI checks below read data[3], so four bytes are the least a unit may have.
  if (size <= 3) {
    env_ << "Frame too small: " << size << "\n";
    return false;
  }
  plan = Plan();
  if (kind_ == VideoCodec::kH264) {
    int type = VideoCodec::h264Type(data[0]);
    if (type == 7 || type == 8) {
      if (inBand) appendPending(data, size);
      return false;
    }
    if (type == 6) {
      if (inBand) {
        if (data[1] == 0x20 && data[3] == 'V') keepSei(data, size);
        return false;
      }
      const uint8_t* unit = data;
      size_t length = size;
      if (size != 5) {
        // Searches backwards for a slice; the test before the decrement lets p reach 0 without
        // wrapping. The cut falls after the start code, because write adds one itself. Without a
        // match the whole unit is used.
        for (size_t p = size; p-- > 0;) {
          if (startCodeAt(data, size, p) && h264SliceHeader(data[p + 4])) {
            unit = data + p + 4;
            length = size - p - 4;
            break;
          }
        }
      }
      plainFrame(unit, length, time, metadata, plan);
      return true;
    }
  } else if (kind_ == VideoCodec::kHEVC) {
    int type = VideoCodec::hevcType(data[0]);
    if (type >= 32 && type <= 34) {
      // VPS, SPS and PPS all go in front of the next picture, as H.264's
      // sets do: the recorder's track needs the three of them.
      if (!inBand) {
        plainFrame(data, size, time, metadata, plan);
        return true;
      }
      appendPending(data, size);
      return false;
    } else if (type == 39) {
      if (inBand) {
        if (data[1] == 5 && data[3] == 'V') keepSei(data, size);
        return false;
      }
      const uint8_t* unit = data;
      size_t length = size;
      for (size_t p = 0; p < size; ++p) {
        if (startCodeAt(data, size, p) && hevcPictureType(VideoCodec::hevcType(data[p + 4]))) {
          unit = data + p + 4;
          length = size - p - 4;
          break;
        }
      }
      plainFrame(unit, length, time, metadata, plan);
      return true;
    }
  }
  if (!inBand) {
    plainFrame(data, size, time, metadata, plan);
    return true;
  }
  if (!readHeader(data, size, time, metadata, serverVersion, plan)) return false;
  // An in-band unit is one unit: SEI units never become frames here.
  plan.singleUnit = plan.startCode;
  return true;
}

void VideoFrameIntake::plainFrame(const uint8_t* data, size_t size, const struct timeval& time,
                                  const std::string* metadata, Plan& plan) {
  plan.bytes = data;
  plan.length = size;
  plan.time = time;
  if (metadata != nullptr) plan.metadata = *metadata;
  plan.startCode = kind_ == VideoCodec::kH264 || kind_ == VideoCodec::kHEVC;
  // Must equal what write puts out: with 34 pending bytes and a 1000-byte unit, 34 + 4 + 1000 =
  // 1038.
  plan.frameSize = plan.startCode ? pending_.size() + 4 + size : size;
}

bool VideoFrameIntake::readHeader(const uint8_t* data, size_t size, const struct timeval& time,
                                  const std::string* metadata, int serverVersion, Plan& plan) {
  // With a carrier kept, only the header is looked up there; the frame's bytes still come from the
  // unit itself.
  bool seiRange = (kind_ == VideoCodec::kH264 || kind_ == VideoCodec::kHEVC) && !sei_.empty();
  const uint8_t* range = seiRange ? sei_.data() : data;
  size_t rangeLength = seiRange ? sei_.size() : size;
  long pos = VideoCodec::findHeader(kind_, transcoded_, range, rangeLength);
  if (pos < 0) {
    // Without a header, version 0 logs and -1 stays silent, and both go on with the caller's time;
    // for any other version the unit is dropped.
    if (serverVersion == 0) {
      env_ << "stream is going from unknown server\n";
    } else if (serverVersion != -1) {
      env_ << "Frame does not have extra headers. Skiping..\n";
      return false;
    }
    plainFrame(data, size, time, metadata, plan);
    return true;
  }

  const uint8_t* header = range + pos;
  size_t headerRoom = rangeLength - pos;
  InBandHeader::Fields f = InBandHeader::parse(header, headerRoom);
  // Bytes after the header text's NUL that may hold metadata.
  size_t after = f.terminated ? headerRoom - f.textLength - 1 : 0;
  bool valid = f.count == 4 || f.count == 2;
  if (f.count == 2) f.objsSize = 0;
  if (f.count == 4) {
    // Sizes come from the network: refuse what cannot describe this unit.
    if (f.size < 0 || f.objsSize < 0 || static_cast<size_t>(f.objsSize) > after) valid = false;
    if (kind_ == VideoCodec::kMJPEG && static_cast<size_t>(f.size) > size) valid = false;
  }
  if (!valid) {
    char text[InBandHeader::kMaxText + 1];
    InBandHeader::text(header, headerRoom, text);
    env_ << "Unexpected extra headers (" << text << ") Skiping..\n";
    return false;
  }
  if (kind_ == VideoCodec::kMJPEG && f.count == 4) {
    // Signed 64-bit arithmetic lets a bad size go negative instead of wrapping. For 10100 bytes
    // with 39 of text, its NUL and 56 of objects, actual is 10004, which matches a declared size
    // of 10000.
    long long actual = static_cast<long long>(size) - static_cast<long long>(f.textLength + 1) - f.objsSize;
    if (actual - 4 != f.size) {
      env_ << "frame's size (" << static_cast<int>(actual) << ") is not corresponding to declared size ("
           << f.size << ".. skip it\n";
      return false;
    }
  }

  struct timeval headerTime;
  headerTime.tv_sec = static_cast<time_t>(f.seconds);
  headerTime.tv_usec = static_cast<suseconds_t>(f.microseconds);
  plainFrame(data, size, headerTime, metadata, plan);
  // Metadata from the caller wins over the header's. The size check above keeps this copy inside
  // the range.
  if (metadata == nullptr && f.objsSize != 0) {
    const char* objs = reinterpret_cast<const char*>(header + f.textLength + 1);
    plan.metadata.assign(objs, static_cast<size_t>(f.objsSize));
  }
  if (kind_ == VideoCodec::kMJPEG && pos >= 4) {
    // The comment marker before the header becomes the end-of-image marker.
    plan.length = static_cast<size_t>(pos) - 4;
    plan.jpegTrailer = true;
    // The four bytes before the header go and two of trailer come: with pos 10004, 10000 bytes are
    // copied and the frame takes 10002.
    plan.frameSize = static_cast<size_t>(pos) - 2;
  }
  return true;
}

// dst must hold plan.frameSize bytes; nothing here checks it.
void VideoFrameIntake::write(const Plan& plan, uint8_t* dst, Mutex* lastSetsLock) {
  uint8_t* out = dst;
  if (plan.startCode) {
    if (!pending_.empty()) {
      memcpy(out, pending_.data(), pending_.size());
      out += pending_.size();
      std::vector<uint8_t> last;
      // The copy is built before locking and the old buffer is freed after unlocking, so the
      // reader waits only for a swap. As pending_ already starts with a start code, the result
      // begins with two.
      last.reserve(pending_.size() + 4);
      last.insert(last.end(), kStartCode, kStartCode + 4);
      last.insert(last.end(), pending_.begin(), pending_.end());
      if (lastSetsLock != nullptr) lastSetsLock->lock();
      lastSets_.swap(last);
      if (lastSetsLock != nullptr) lastSetsLock->unlock();
      // Emptied so that the sets precede one frame only and the next take does not count them.
      pending_.clear();
    }
    memcpy(out, kStartCode, 4);
    out += 4;
  }
  // The length is 0 when an MJPEG header sits at pos 4; only the trailer is then written.
  if (plan.length != 0) memcpy(out, plan.bytes, plan.length);
  out += plan.length;
  if (plan.jpegTrailer) {
    out[0] = 0xFF;
    out[1] = 0xD9;
  }
}

}  // namespace media
}  // namespace kestrova
