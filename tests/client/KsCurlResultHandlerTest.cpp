// The room an answer takes while it comes in: reserved at its announced length when that is
// within the cap, and never more than the cap without one, whatever the sizes of the pieces
// libcurl hands over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/KS_CURL_Result_Handler.h"
#include "impl/net/NetUtils.h"

namespace {

using kestrova::media::kMaxAnswerBytes;

// A handler with no result to deliver to (it is never asked to).
const KS_Asynch_Result_Ref& noResult() {
    static const KS_Asynch_Result_Ref none;
    return none;
}

class Receiver : public KS_CURL_Result_Handler {
public:
    Receiver() : KS_CURL_Result_Handler(noResult(), &noResult()) {}
    void parse(ks_result_t*) override {}
};

TEST(CurlResultHandler, AnAnswerNearTheCapTakesAboutItsOwnSize) {
    struct Case {
        const char* name;
        size_t announced;  // 0: no Content-Length
        size_t size;
        size_t firstPiece;
        size_t maxCapacity;
    };
    // Pieces of 16 KB after a first one of another size, as libcurl gives them after the
    // headers: std::string's own doubling took such an answer to twice the cap.
    const std::vector<Case> cases = {
        {"announced, just under the cap", kMaxAnswerBytes - 100, kMaxAnswerBytes - 100, 1000, kMaxAnswerBytes - 100},
        {"announced, half the cap and a little", kMaxAnswerBytes / 2 + 3, kMaxAnswerBytes / 2 + 3, 16000,
         kMaxAnswerBytes / 2 + 3},
        {"not announced, just under the cap", 0, kMaxAnswerBytes - 100, 1000, kMaxAnswerBytes},
        {"announced past the cap", kMaxAnswerBytes + 1, 4096, 1000, 1 << 20},
    };
    const std::string piece(16384, 'a');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        if (c.announced != 0) receiver.expect(c.announced);
        size_t sent = 0;
        size_t next = c.firstPiece;
        while (sent < c.size) {
            size_t length = std::min(next, c.size - sent);
            ASSERT_TRUE(receiver.append(piece.data(), length));
            sent += length;
            next = piece.size();
        }
        EXPECT_EQ(receiver.answer().size(), c.size);
        EXPECT_LE(receiver.answer().capacity(), c.maxCapacity);
        EXPECT_FALSE(receiver.tooLarge());
    }
}

TEST(CurlResultHandler, AnAppendPastTheCapIsRefused) {
    Receiver receiver;
    receiver.expect(kMaxAnswerBytes);
    const std::string piece(1 << 20, 'b');
    for (size_t i = 0; i < kMaxAnswerBytes / piece.size(); ++i) ASSERT_TRUE(receiver.append(piece.data(), piece.size()));
    EXPECT_FALSE(receiver.append("c", 1));
    EXPECT_TRUE(receiver.tooLarge());
    EXPECT_EQ(receiver.answer().size(), kMaxAnswerBytes);
    EXPECT_EQ(receiver.answer().capacity(), kMaxAnswerBytes);
}

}  // namespace
