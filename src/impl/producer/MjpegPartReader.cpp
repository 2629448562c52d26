/*
 * Cuts single JPEG pictures out of a multipart stream that arrives in blocks of any size from a
 * source callback or from memory. readPart reads header lines, looks for a length, skips to the
 * first 0xFF byte and then takes the picture by its length or, without a usable one, by scanning
 * for the end marker. All reads go through one buffer that fill() reloads when it is used up, so
 * bytes left over from one part begin the next. Once the source ends, fails or times out, the
 * reader stays ended.
 */
#include "impl/producer/MjpegPartReader.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kestrova {
namespace media {

namespace {

const char kReadError[] = "Error to read from socket";
const char kShortRead[] = "CRT-5001 Error to read from socket";
const char kClosed[] = "Error to read from socket. Seems server closed connection";
const char kTruncated[] = "Frame has been truncated. Please increase SINK_BUFFER_SIZE";
const char kLongHeader[] = "Part header longer than 16384 bytes";

// The steady clock keeps part deadlines unaffected by changes to the system time.
int64_t nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool endsWithEndOfImage(const std::vector<uint8_t>& picture) {
    size_t n = picture.size();
    return n >= 2 && picture[n - 2] == 0xFF && picture[n - 1] == 0xD9;
}

}  // namespace

MjpegPartReader::MjpegPartReader(Source source)
    : source_(std::move(source)), buffer_(kStreamBufferBytes) {}

// The lambda carries its own offset and returns 0 once the data is used up, which fill() takes as
// the end. Only the pointer is kept, so the memory must outlive the reader.
MjpegPartReader::MjpegPartReader(const uint8_t* data, size_t size)
    : source_([data, size, offset = size_t(0)](uint8_t* into, size_t max, int) mutable -> long {
          size_t n = size - offset < max ? size - offset : max;
          if (n > 0) memcpy(into, data + offset, n);
          offset += n;
          return static_cast<long>(n);
      }),
      buffer_(kStreamBufferBytes) {}

// The deadline covers the whole part, not each read, so a source that trickles bytes cannot extend
// it. 0 means no limit.
void MjpegPartReader::startPartClock() {
    partDeadlineMicros_ =
        partTimeoutMs_ > 0 ? nowMicroseconds() + int64_t(partTimeoutMs_) * 1000 : 0;
}

// A timeout takes precedence over the caller's reason. The text belongs to the reader, so the
// pointer must not be used after the reader is gone.
const char* MjpegPartReader::failure(const char* reason) const {
    return timedOut_ ? timeoutReason_.c_str() : reason;
}

bool MjpegPartReader::fill() {
    if (ended_) return false;
    int waitMs = -1;
    if (partDeadlineMicros_ != 0) {
        int64_t left = partDeadlineMicros_ - nowMicroseconds();
        // Rounds up to whole milliseconds: 1500 microseconds left give 2, and 1 gives 1. A result
        // of 0 is thus kept for a deadline that has passed, where the source is not called at all.
        waitMs = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    long n = waitMs == 0 ? -1 : source_(buffer_.data(), buffer_.size(), waitMs);
    if (n <= 0) {
        ended_ = true;
        // The clock is read again to tell a timeout from a closed or failed source, as both arrive
        // here as n <= 0.
        if (partDeadlineMicros_ != 0 && nowMicroseconds() >= partDeadlineMicros_) {
            timedOut_ = true;
            // A limit of 5000 reads as "5 s", one of 1500 as "1500 ms".
            timeoutReason_ = partTimeoutMs_ % 1000 == 0
                                 ? "No whole part within " + std::to_string(partTimeoutMs_ / 1000) + " s"
                                 : "No whole part within " + std::to_string(partTimeoutMs_) + " ms";
        }
        return false;
    }
    position_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
}

// Bytes come back as 0 to 255, so -1 can only mean the end.
int MjpegPartReader::nextByte() {
    if (position_ == end_ && !fill()) return -1;
    return buffer_[position_++];
}

// Returns less than n only when the source has ended.
size_t MjpegPartReader::readBlock(uint8_t* into, size_t n) {
    size_t copied = 0;
    while (copied < n) {
        if (position_ == end_ && !fill()) break;
        size_t take = end_ - position_ < n - copied ? end_ - position_ : n - copied;
        memcpy(into + copied, buffer_.data() + position_, take);
        position_ += take;
        copied += take;
    }
    return copied;
}

// A line cut off by maxLength or by the end of the stream is still returned, without its line end;
// the rest of an overlong line is read by the next call.
bool MjpegPartReader::readLine(std::string& line, size_t maxLength) {
    line.clear();
    while (line.size() < maxLength) {
        int c = nextByte();
        if (c < 0) break;
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

// Only these two spellings, with one space after the colon, are recognised. For "Content-Length:
// 5120" and a line end, strtol stops at the line end and gives 5120. On false, the value is left
// untouched.
bool MjpegPartReader::contentLength(const std::string& line, long* value) {
    static const char* const kPrefixes[] = {"Content-Length: ", "Content-length: "};
    for (const char* prefix : kPrefixes) {
        size_t length = strlen(prefix);
        if (line.compare(0, length, prefix) != 0) continue;
        const char* digits = line.c_str() + length;
        char* end = nullptr;
        errno = 0;
        long parsed = strtol(digits, &end, 10);
        if (end == digits) return false;
        if (errno == ERANGE || parsed > INT_MAX || parsed < INT_MIN) return false;
        *value = parsed;
        return true;
    }
    return false;
}

long MjpegPartReader::readPart(std::vector<uint8_t>& picture, const char** error) {
    const char* ignored;
    if (error == nullptr) error = &ignored;
    *error = nullptr;
    picture.clear();
    startPartClock();

    // Between pictures: the line end after the previous one and the
    // boundary. Before the first: the answer's first two header lines.
    // Everything in front of the picture counts against the header bound.
    size_t headerBytes = 0;
    std::string line;
    readLine(line);
    headerBytes += line.size();
    readLine(line);
    headerBytes += line.size();

    long length = 0;
    int lengthLines = 0;
    // When two length lines come, the later one wins and ends the loop without waiting for the
    // blank line.
    while (lengthLines < 2 && headerBytes <= kMaxHeaderBytes && readLine(line)) {
        headerBytes += line.size();
        if (line == "\r\n" || line == "\n") break;
        long value;
        if (contentLength(line, &value)) {
            length = value;
            ++lengthLines;
        }
    }
    // Shorter than its own start marker: no usable length (length - 2 would
    // wrap).
    if (length < 2) length = 0;

    // Skips whatever is left of the header up to the first 0xFF. That byte is consumed here, as is
    // the one after it, so both are put back by hand at the front of the picture.
    int c = -1;
    while (headerBytes <= kMaxHeaderBytes) {
        c = nextByte();
        if (c < 0 || c == 0xFF) break;
        ++headerBytes;
    }
    if (headerBytes > kMaxHeaderBytes) {
        *error = failure(kLongHeader);
        return -1;
    }
    int second = c < 0 ? -1 : nextByte();
    if (second < 0 || second == 0xFF) {
        *error = failure(kReadError);
        return -1;
    }

    // A length of 5120 leaves 5118 bytes to read. A missing length or one above the limit falls
    // through to the scan below.
    if (length > 0 && static_cast<size_t>(length) <= kMaxPictureBytes) {
        picture.resize(static_cast<size_t>(length));
        picture[0] = 0xFF;
        picture[1] = static_cast<uint8_t>(second);
        if (readBlock(picture.data() + 2, picture.size() - 2) != picture.size() - 2) {
            picture.clear();
            *error = failure(kShortRead);
            return -1;
        }
        return length;
    }

    // The first kMinScannedPicture bytes are taken without looking for an end marker, so one
    // inside them does not end the picture unless it is their last two bytes.
    picture.resize(kMinScannedPicture);
    picture[0] = 0xFF;
    picture[1] = static_cast<uint8_t>(second);
    if (readBlock(picture.data() + 2, picture.size() - 2) != picture.size() - 2) {
        picture.clear();
        *error = failure(kShortRead);
        return -1;
    }
    while (!endsWithEndOfImage(picture) && picture.size() < kMaxPictureBytes) {
        c = nextByte();
        if (c < 0) {
            picture.clear();
            *error = failure(kClosed);
            return -1;
        }
        picture.push_back(static_cast<uint8_t>(c));
    }
    // The loop also stops at the size limit, so the marker is tested once more: a picture that
    // ends exactly there is still accepted.
    if (!endsWithEndOfImage(picture)) {
        picture.clear();
        *error = kTruncated;
        return -1;
    }
    return static_cast<long>(picture.size());
}

}  // namespace media
}  // namespace kestrova
