#pragma once
// Reads a motion-JPEG multipart answer: lines, and one picture per part,
// found by its Content-Length or by its JPEG markers (the boundary named by
// the answer is never compared). Reads through a stream buffer of its own
// from a byte source (a socket, or a byte range for tests and fuzzing).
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
    // Fills into with at most max bytes: the count, 0 at the end of the
    // stream, below 0 when reading failed.
    using Source = std::function<long(uint8_t* into, size_t max)>;

    static constexpr size_t kStreamBufferBytes = 12000;
    static constexpr size_t kLineBytes = 2048;
    // Pictures without a usable length are read in one block of this many
    // bytes before the scan for the end-of-image marker begins.
    static constexpr size_t kMinScannedPicture = 625;
    // The largest picture taken.
    static constexpr size_t kMaxPictureBytes = 8u << 20;

    explicit MjpegPartReader(Source source);
    // Over a byte range that outlives the reader.
    MjpegPartReader(const uint8_t* data, size_t size);

    // One line with its line feed, at most maxLength characters (a longer
    // line comes in pieces). False at the end of the stream before any
    // character.
    bool readLine(std::string& line, size_t maxLength = kLineBytes);

    // Reads the next part's picture into picture (resized to its bytes).
    // Returns the byte count, or -1 with *error set to the reason.
    long readPart(std::vector<uint8_t>& picture, const char** error);

    // The value of a "Content-Length: n" or "Content-length: n" line.
    static bool contentLength(const std::string& line, long* value);

private:
    bool fill();
    // The next byte, or -1 at the end of the stream.
    int nextByte();
    // Copies up to n bytes; fewer only at the end of the stream.
    size_t readBlock(uint8_t* into, size_t n);

    Source source_;
    std::vector<uint8_t> buffer_;
    size_t position_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace media
}  // namespace kestrova
