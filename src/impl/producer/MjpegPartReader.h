#pragma once
// Reads a motion-JPEG multipart answer: lines, and one picture per part,
// found by its Content-Length or by its JPEG markers (the boundary named by
// the answer is never compared). Reads through a stream buffer of its own
// from a byte source (a socket, or a byte range for tests and fuzzing).
// A whole part has bounds of its own, besides each read's: the bytes in
// front of its picture (header lines, the boundary, junk) and, when a part
// time-out is set, the time it may take to arrive.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrova {
namespace media {

class MjpegPartReader {
public:
    // Fills into with at most max bytes, waiting at most waitMs milliseconds
    // (-1: no bound of the reader's): the count, 0 at the end of the stream,
    // below 0 when reading failed or the wait ran out.
    using Source = std::function<long(uint8_t* into, size_t max, int waitMs)>;

    static constexpr size_t kStreamBufferBytes = 12000;
    static constexpr size_t kLineBytes = 2048;
    // Pictures without a usable length are read in one block of this many
    // bytes before the scan for the end-of-image marker begins.
    static constexpr size_t kMinScannedPicture = 625;
    // The largest picture taken.
    static constexpr size_t kMaxPictureBytes = 8u << 20;
    // The most bytes in front of a part's picture (its header lines, and the
    // answer's before the first).
    static constexpr size_t kMaxHeaderBytes = 16384;

    explicit MjpegPartReader(Source source);
    // Over a byte range that outlives the reader.
    MjpegPartReader(const uint8_t* data, size_t size);

    // One line with its line feed, at most maxLength characters (a longer
    // line comes in pieces). False at the end of the stream before any
    // character.
    bool readLine(std::string& line, size_t maxLength = kLineBytes);

    // Each part from now on (and what is read until the next part begins)
    // must arrive within timeoutMs milliseconds; 0: no bound.
    void setPartTimeout(int timeoutMs) { partTimeoutMs_ = timeoutMs; }
    // The part time-out runs from now (readPart starts it for each part).
    void startPartClock();

    // Reads the next part's picture into picture (resized to its bytes).
    // Returns the byte count, or -1 with *error set to the reason.
    long readPart(std::vector<uint8_t>& picture, const char** error);
    // The stream ended (or a read failed) while reading: the server went
    // away, rather than a bound of the reader's being passed.
    bool sawEnd() const { return ended_ && !timedOut_; }

    // The value of a "Content-Length: n" or "Content-length: n" line.
    static bool contentLength(const std::string& line, long* value);

private:
    bool fill();
    // The next byte, or -1 at the end of the stream.
    int nextByte();
    // Copies up to n bytes; fewer only at the end of the stream.
    size_t readBlock(uint8_t* into, size_t n);
    // reason, or the time-out's when the part's time ran out.
    const char* failure(const char* reason) const;

    Source source_;
    std::vector<uint8_t> buffer_;
    size_t position_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
    bool timedOut_ = false;
    int partTimeoutMs_ = 0;
    int64_t partDeadlineMicros_ = 0;  // monotonic; 0: none
    std::string timeoutReason_;
};

}  // namespace media
}  // namespace kestrova
