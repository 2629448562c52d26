#include "impl/producer/MjpegPartReader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::media {
namespace {

// A JPEG-like picture of n bytes: FF D8, filler without FF, FF D9.
std::string picture(size_t n) {
    std::string p(n, '\0');
    p[0] = '\xFF';
    p[1] = '\xD8';
    for (size_t i = 2; i + 2 < n; ++i) p[i] = static_cast<char>('a' + i % 26);
    p[n - 2] = '\xFF';
    p[n - 1] = '\xD9';
    return p;
}

// One part as a camera sends it between pictures.
std::string part(const std::string& body, const std::string& lengthLines) {
    return "\r\n--frame\r\nContent-Type: image/jpeg\r\n" + lengthLines + "\r\n" + body;
}

std::string lengthLine(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

struct PartCase {
    const char* name;
    std::string stream;
    long result;          // bytes, or -1
    const char* error;    // for -1
    size_t pictureBytes;  // for a result >= 0: picture.size()
};

TEST(MjpegPartReaderTest, ReadsOnePartOfEachForm) {
    const std::string p5000 = picture(5000);
    const std::string p700 = picture(700);
    const std::string big = picture(100000);
    const PartCase cases[] = {
        {"Content-Length 5000", part(p5000, lengthLine(5000)) + part(p700, ""), 5000, nullptr,
         5000},
        {"lower-case length", part(p5000, "Content-length: 5000\r\n"), 5000, nullptr, 5000},
        {"no length: marker scan", part(p700, "") + part(p700, ""), 700, nullptr, 700},
        {"no length: at least 625 bytes", part(picture(300), "") + part(p700, ""),
         300 + static_cast<long>(part(p700, "").size()), nullptr, 0},
        {"FF FF start", "\r\n--f\r\n\r\n\xFF\xFF\xD8rest", -1, "Error to read from socket", 0},
        {"no picture at all", "\r\n--f\r\n\r\nno marker", -1, "Error to read from socket", 0},
        {"close mid-picture with length", part(p5000.substr(0, 3000), lengthLine(5000)), -1,
         "CRT-5001 Error to read from socket", 0},
        {"close before 625 bytes", part(p5000.substr(0, 400), ""), -1,
         "CRT-5001 Error to read from socket", 0},
        {"close mid-picture without length", part(p5000.substr(0, 3000), ""), -1,
         "Error to read from socket. Seems server closed connection", 0},
        {"second Content-Length ends the headers",
         part(p5000, lengthLine(5000) + lengthLine(5000)), 5000, nullptr, 5000},
        {"trailing bytes inside the length", part(p5000 + "\r\nJUNK", lengthLine(5006)), 5006,
         nullptr, 5006},
        {"above 64 KiB with length", part(big, lengthLine(big.size())), 100000, nullptr, 100000},
        {"above 64 KiB without length", part(big, ""), 100000, nullptr, 100000},
        {"length 0 counts as none", part(p700, "Content-Length: 0\r\n"), 700, nullptr, 700},
        {"length 1 counts as none", part(p700, "Content-Length: 1\r\n"), 700, nullptr, 700},
        {"negative length counts as none", part(p700, "Content-Length: -9\r\n"), 700, nullptr,
         700},
        // What comes in front of a picture is bounded, however it comes.
        {"header lines without end", part(p700, [] {
             std::string lines;
             for (int i = 0; lines.size() <= MjpegPartReader::kMaxHeaderBytes; ++i)
                 lines += "X-Pad: " + std::to_string(i) + "\r\n";
             return lines;
         }()),
         -1, "Part header longer than 16384 bytes", 0},
        {"junk without a marker", "\r\n--f\r\n\r\n" + std::string(20000, 'j') + p700, -1,
         "Part header longer than 16384 bytes", 0},
        {"a long header within the bound", part(p700, std::string(8000, 'h') + "\r\n"), 700,
         nullptr, 700},
    };
    for (const PartCase& c : cases) {
        SCOPED_TRACE(c.name);
        MjpegPartReader reader(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size());
        std::vector<uint8_t> got;
        const char* error = "unset";
        long n = reader.readPart(got, &error);
        EXPECT_EQ(n, c.result);
        if (c.result < 0) {
            EXPECT_STREQ(error, c.error);
        } else {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(got.size(), static_cast<size_t>(n));
            if (c.pictureBytes != 0) {
                EXPECT_EQ(std::string(got.begin(), got.end()), c.stream.substr(
                    c.stream.find('\xFF'), c.pictureBytes));
            }
        }
    }
}

TEST(MjpegPartReaderTest, PictureLargerThanTheLimitIsTruncated) {
    std::string stream = part(std::string("\xFF\xD8", 2) +
                                  std::string(MjpegPartReader::kMaxPictureBytes, 'x'),
                              "");
    MjpegPartReader reader(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    std::vector<uint8_t> got;
    const char* error = nullptr;
    EXPECT_EQ(reader.readPart(got, &error), -1);
    EXPECT_STREQ(error, "Frame has been truncated. Please increase SINK_BUFFER_SIZE");
}

TEST(MjpegPartReaderTest, AnswerThenPartsOverASocketPair) {
    // As a camera answers: status line (read first), headers, then parts
    // with lengths; the first picture is found by its markers.
    const std::string a = picture(2000);
    const std::string b = picture(70000);
    const std::string stream =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
        "Cache-Control: no-cache\r\n\r\n"
        "--frame\r\nContent-Type: image/jpeg\r\n" + lengthLine(a.size()) + "\r\n" + a + "\r\n" +
        "--frame\r\nContent-Type: image/jpeg\r\n" + lengthLine(b.size()) + "\r\n" + b + "\r\n";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread writer([&] {
        // In small pieces: lines and pictures cross the reads.
        for (size_t at = 0; at < stream.size(); at += 777) {
            size_t n = std::min<size_t>(777, stream.size() - at);
            if (send(pair[1], stream.data() + at, n, 0) != static_cast<ssize_t>(n)) break;
        }
        close(pair[1]);
    });
    MjpegPartReader reader([fd = pair[0]](uint8_t* into, size_t max, int) -> long {
        return static_cast<long>(recv(fd, into, max, 0));
    });
    std::string status;
    ASSERT_TRUE(reader.readLine(status));
    EXPECT_EQ(status, "HTTP/1.0 200 OK\r\n");
    std::vector<uint8_t> got;
    const char* error = nullptr;
    EXPECT_EQ(reader.readPart(got, &error), static_cast<long>(a.size()));
    EXPECT_EQ(std::string(got.begin(), got.end()), a);
    EXPECT_EQ(reader.readPart(got, &error), static_cast<long>(b.size()));
    EXPECT_EQ(std::string(got.begin(), got.end()), b);
    EXPECT_EQ(reader.readPart(got, &error), -1);
    EXPECT_STREQ(error, "Error to read from socket");
    writer.join();
    close(pair[0]);
}

// A camera that sends a byte now and then: every read gets something, the
// part never completes; its time-out ends it, with that reason.
TEST(MjpegPartReaderTest, PartThatDripsEndsAtThePartTimeOut) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string stream = part(picture(2000), lengthLine(2000));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size() && !done.load(); ++at) {
            if (send(pair[1], stream.data() + at, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    MjpegPartReader reader([fd = pair[0]](uint8_t* into, size_t max, int waitMs) -> long {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, waitMs) <= 0) return -1;
        return static_cast<long>(recv(fd, into, max, 0));
    });
    reader.setPartTimeout(600);
    std::vector<uint8_t> got;
    const char* error = nullptr;
    EXPECT_EQ(reader.readPart(got, &error), -1);
    EXPECT_STREQ(error, "No whole part within 600 ms");
    EXPECT_FALSE(reader.sawEnd());
    done = true;
    writer.join();
    close(pair[0]);
    close(pair[1]);
}

TEST(MjpegPartReaderTest, ReadsLinesInPieces) {
    const std::string text = "short\nno end";
    MjpegPartReader reader(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::string line;
    EXPECT_TRUE(reader.readLine(line, 3));
    EXPECT_EQ(line, "sho");
    EXPECT_TRUE(reader.readLine(line));
    EXPECT_EQ(line, "rt\n");
    EXPECT_TRUE(reader.readLine(line));
    EXPECT_EQ(line, "no end");
    EXPECT_FALSE(reader.readLine(line));
}

TEST(MjpegPartReaderTest, ContentLengthLines) {
    long value = 0;
    EXPECT_TRUE(MjpegPartReader::contentLength("Content-Length: 42\r\n", &value));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(MjpegPartReader::contentLength("Content-length:  7", &value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(MjpegPartReader::contentLength("Content-Length: x", &value));
    EXPECT_FALSE(MjpegPartReader::contentLength("content-length: 5", &value));
    EXPECT_FALSE(MjpegPartReader::contentLength("Content-Length: 99999999999999", &value));
}

}  // namespace
}  // namespace kestrova::media
