// The WebSocket producer against the project's scripted WebSocket stream
// server: the connection and "init", the answer table, media from ffmpeg
// clips (H.264 with AAC, HEVC with its parameter sets split off, JPEG),
// metadata, end notices, controls on live and archive streams, large and
// fragmented messages, the connection's end, and TLS with a test CA. The
// process runs with the resolver stand-in (peers/ResolverStandIn.h): names
// that fail, wait or stand for 127.0.0.1 without a query leaving the machine.

#include <gtest/gtest.h>
#include <json/json.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/FrameDescription.h"
#include "impl/StreamDescription.h"
#include "impl/net/LoopbackListener.h"
#include "impl/producer/WebSocketMediaStreamProducerImpl.h"
#include "ks_player.h"
#include "peers/FakeWsStreamServer.h"
#include "peers/MediaFixtures.h"
#include "peers/RecordingHandler.h"
#include "peers/ResolverStandIn.h"
#include "peers/TestSecrets.h"

using kestrova::media::FrameDescription;
using kestrova::media::StreamDescription;
using kestrova::media::WebSocketMediaStreamProducerImpl;
using kestrova::peers::FakeWsStreamServer;
using kestrova::peers::MediaKind;
using kestrova::peers::TestCertificates;

namespace {

// The stand-in is loaded by now; the servers and tools this process starts
// must not load it (nor a sanitizer's runtime) again.
const bool kPreloadDropped = [] {
    // Runs while the process's static objects are built, before main, so it precedes the servers
    // and tools the tests start. Removing the variable changes only what later children inherit; a
    // library already loaded into this process stays loaded.
    unsetenv("LD_PRELOAD");
    return true;
}();

// Records frames and streams besides what RecordingHandler keeps.
class FrameHandler : public kestrova::media::test::RecordingHandler {
public:
    // Holds copies of the fields the tests compare, so nothing here points into a FrameDescription
    // once onFrame has returned.
    struct Frame {
        int mediaType;
        int width;
        int height;
        int size;  // undecoded: the bytes; decoded video: 0
        std::string metadata;
    };
    // Called by the producer while the test thread polls count() and frames(), hence the lock. The
    // frame is reduced to a Frame record; its pixels or bytes are not kept, just their size.
    void onFrame(const FrameDescription* frame, const kestrova::media::TimeRange*,
                 unsigned) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Frame f;
        // A frame without a stream is recorded as media type -1 instead of dereferencing a null
        // pointer, so it still shows up in frames().
        f.mediaType = frame->stream != nullptr ? frame->stream->mediaType : -1;
        f.width = frame->width;
        f.height = frame->height;
        // The second plane pointer tells the two kinds of frame apart: when it is null,
        // linesize[0] is taken as the byte count of an undecoded unit.
        // LargeVideoMessageArrivesWhole depends on this value.
        f.size = frame->data[1] == nullptr ? frame->linesize[0] : 0;
        f.metadata = frame->metadata;
        frames_.push_back(f);
    }
    // Codec names are appended and never cleared by this class, so streams() is a history and not
    // the current set. A stream announced twice appears twice, which
    // SecondAnswerReplacesTheConsumers checks.
    void onNewStream(const StreamDescription* stream) override {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(stream->codecName);
    }
    // Returns a copy made under the lock, so a test can walk through the frames while the producer
    // goes on adding new ones.
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<std::string> streams() {
        std::lock_guard<std::mutex> lock(mutex_);
        return streams_;
    }
    // With pictures set, frames of zero width are left out, so undecoded units that carry no
    // picture size do not count. The lock is taken inside frames(); taking it here as well would
    // deadlock, as std::mutex is not recursive.
    size_t count(int mediaType, bool pictures) {
        size_t n = 0;
        for (const Frame& f : frames())
            if (f.mediaType == mediaType && (!pictures || f.width > 0)) ++n;
        return n;
    }

private:
    // Guards the two vectors below, which the producer's callbacks fill and the test thread reads.
    std::mutex mutex_;
    std::vector<Frame> frames_;
    std::vector<std::string> streams_;
};

// The default bound is for a busy machine under a sanitizer: opening a
// stream from a server started beside other work may take many seconds.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The steady clock keeps the limit right even if the system time is changed during a run.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline in each round. One that already holds returns at
    // once without sleeping, and one that comes true during the last sleep still counts as
    // success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Script pieces of the fake server.
Json::Value action(const char* name, const Json::Value& value) {
    // A script step is an object with a single member named after the action: expect("init") gives
    // {"expect":"init"}.
    Json::Value a;
    a[name] = value;
    return a;
}
Json::Value expect(const char* cmd) { return action("expect", cmd); }
// The overrides become the value of the step, so answer() gives {"answer":{}} and a test changing
// one member gives, for example, {"answer":{"vconf":null}}.
Json::Value answer(const Json::Value& overrides = Json::Value(Json::objectValue)) {
    return action("answer", overrides);
}
// The frame count is written after the extra members are copied, so it wins over a "frames" member
// in them. stream(30, joined) from the HEVC test gives
// {"stream":{"frames":30,"joined_params":true}}.
Json::Value stream(int frames, const Json::Value& extra = Json::Value(Json::objectValue)) {
    Json::Value spec = extra;
    spec["frames"] = frames;
    return action("stream", spec);
}
// Two layers: the inner object is the message for the client, the outer one the script step that
// carries it. event("EOS") gives {"json":{"event":"EOS"}}.
Json::Value event(const char* name) {
    Json::Value e;
    e["event"] = name;
    return action("json", e);
}

// extra: members of the script besides the media and the connections.
std::string script(const char* clip, const char* video, bool audio,
                   const std::vector<Json::Value>& actions,
                   const Json::Value& extra = Json::Value(Json::objectValue)) {
    // Starting from a copy of extra lets a test add top-level members such as "log_close" beside
    // the media and connections filled in below.
    Json::Value s = extra;
    // A null clip leaves out the "media" member altogether, for tests in which no frame is ever
    // sent. In that case video may be null too, as it is not read.
    if (clip != nullptr) {
        s["media"]["file"] = clip;
        s["media"]["video"] = video;
        s["media"]["audio"] = audio;
    }
    // Typed as an array from the start, so an empty action list is written as [] and not as null.
    Json::Value list(Json::arrayValue);
    for (const Json::Value& a : actions) list.append(a);
    // "connections" is a list of action lists. This helper adds a single one, so the script
    // describes one connection.
    s["connections"].append(list);
    return Json::writeString(Json::StreamWriterBuilder(), s);
}

std::string h264Clip() { return kestrova::peers::mediaFixture(MediaKind::H264AacMov); }

// Wildcard for the code in hasState() and waitState(). A report whose code really is -1 therefore
// cannot be asked for on its own.
const int kAnyCode = -1;

// One producer opened on its own thread, as the player does; plays on
// OPENED unless told otherwise.
class Session {
public:
    using Hook = std::function<void(WebSocketMediaStreamProducerImpl*, int)>;
    // hook, when given, replaces the play on OPENED; it is set before the
    // open thread starts.
    explicit Session(const std::string& url, int decoderMode = 1, bool playOnOpened = true,
                     float speed = 1.0f, const std::string& baseDirectory = "",
                     bool storeMode = false, Hook hook = nullptr, int jitterBufferMs = 0,
                     std::chrono::milliseconds dataTimeout = std::chrono::milliseconds(0)) {
        // A hook replaces the automatic play completely, so a hook that wants media must call
        // play() itself on OPENED.
        if (hook) {
            // The lambda captures this and reads the producer member when it runs. That is why it
            // can be installed before the producer exists: the member is assigned below, before
            // the thread that calls open() starts.
            handler.stateHook = [this, hook](int state) { hook(producer, state); };
        } else if (playOnOpened) {
            // play() is called from inside the OPENED report, on the thread that delivers it, so
            // the tests also cover a control call made from within a callback.
            handler.stateHook = [this](int state) {
                if (state == ::OPENED) producer->play();
            };
        }
        producer = new WebSocketMediaStreamProducerImpl(&handler, url, 0, 0, jitterBufferMs, speed,
                                                        baseDirectory, storeMode);
        // Decoding mode and data timeout are set before the open thread starts, so they are in
        // place when open() begins and need no locking here.
        producer->setDecodingParams(decoderMode, KS_PLAYER_PIXEL_FORMAT_BGR24);
        // Zero means the test did not choose a deadline, and the producer keeps its own default.
        if (dataTimeout.count() > 0) producer->setDataTimeout(dataTimeout);
        // open() lasts as long as the session does, so it gets a thread of its own and the
        // constructor returns while the connection is still being made.
        thread = std::thread([this] {
            producer->open();
            // Set once open() has returned, whether the session played, failed or was closed.
            // Tests wait for it to show that open() ended by itself, not that the stream was
            // opened.
            opened = true;
        });
    }
    // The order matters: close() makes open() return, the join waits until the thread has left the
    // producer, and only then is the producer deleted. The handler is a member, so it is destroyed
    // after this body and outlives the producer that points to it.
    ~Session() {
        producer->close();
        thread.join();
        delete producer;
    }
    // Searches everything reported so far, not just the latest state. A false result means "not up
    // to now", which is why some tests sleep briefly before they expect a state to be absent.
    bool hasState(int state, int code) {
        for (const auto& s : handler.states())
            if (s.state == state && (code == kAnyCode || s.code == code)) return true;
        return false;
    }
    bool waitState(int state, int code = kAnyCode,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return waitFor([&] { return hasState(state, code); }, timeout);
    }
    // Gives the text of the first report of that state, or an empty string if there was none. A
    // later report of the same state does not show up here.
    std::string message(int state) {
        for (const auto& s : handler.states())
            if (s.state == state) return s.message;
        return "";
    }
    // Joins the logged pieces in order, so a search works even when the wanted text was logged in
    // more than one piece.
    std::string log() {
        std::string text;
        for (const std::string& piece : handler.logs()) text += piece;
        return text;
    }

    // Passed to the producer by address, so it must live longer than the producer does.
    FrameHandler handler;
    // Owned by the session and deleted in the destructor. The state hooks also reach it through
    // this member.
    WebSocketMediaStreamProducerImpl* producer = nullptr;
    std::thread thread;
    // Atomic because the open thread writes it while the test thread polls it.
    std::atomic<bool> opened{false};
};

TEST(WebSocketProducer, PlaysH264AndAacFromTheServer) {
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", true,
                                     {expect("init"), answer(), expect("play"), stream(30)}));
    Session session(server.url(std::string("objid=12&streamnum=0&audio=1&ticket=") +
                               kestrova::peers::secrets::kStreamTicket));
    ASSERT_TRUE(session.waitState(::OPENED));
    // Asks for 25 of the 30 pictures and not all of them, since the decoder can hold back the
    // latest ones until more frames arrive.
    ASSERT_TRUE(waitFor([&] {
        return session.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 25 &&
               session.handler.count(kestrova::media::MEDIA_TYPE_AUDIO, false) >= 20;
    })) << session.log();
    for (const auto& f : session.handler.frames()) {
        // Skips audio and video entries without a picture, which have no size to compare.
        if (f.mediaType != kestrova::media::MEDIA_TYPE_VIDEO || f.width == 0) continue;
        EXPECT_EQ(f.width, kestrova::peers::kFixtureWidth);
        EXPECT_EQ(f.height, kestrova::peers::kFixtureHeight);
    }
    // The order is part of the check: the video stream is announced before the audio stream.
    EXPECT_EQ(session.handler.streams(), (std::vector<std::string>{"H264", "MPEG4-GENERIC"}));
    EXPECT_TRUE(session.hasState(::PLAY_FROM_SERVER, kAnyCode));
    std::vector<FakeWsStreamServer::Message> sent = server.messages(2);
    // An ASSERT and not an EXPECT, because the lines below index the first two messages and must
    // not run when they are missing.
    ASSERT_GE(sent.size(), 2u);
    // Compared byte for byte, including member order and the final newline. The query's audio=1
    // becomes the boolean true, objid and streamnum stay strings, and streamnum is sent under the
    // name "streamid".
    EXPECT_EQ(sent[0].text,
              "{\"cmd\":\"init\",\"objid\":\"12\",\"params\":{\"audio\":true,\"raw\":true},"
              "\"streamid\":\"0\",\"ticket\":\"" +
                  std::string(kestrova::peers::secrets::kStreamTicket) + "\"}\n");
    EXPECT_EQ(sent[1].text, "{\"cmd\":\"play\"}\n");
    // The ticket reaches the server, never the log.
    std::string log = session.log();
    // The request must be found in the log first; otherwise the missing ticket on the next line
    // would prove nothing.
    EXPECT_NE(log.find("Send request:"), std::string::npos);
    EXPECT_EQ(log.find(kestrova::peers::secrets::kStreamTicket), std::string::npos);
    EXPECT_NE(log.find("proto: ws, hostname: 127.0.0.1"), std::string::npos) << log;
}

TEST(WebSocketProducer, HevcSetsSentWithTheKeyFrameAreSplitOffAndDecoded) {
    std::string clip = kestrova::peers::mediaFixture(MediaKind::HevcMov);
    Json::Value joined;
    // Makes the server send the parameter sets in the same message as the key frame, so the
    // producer has to separate them itself.
    joined["joined_params"] = true;
    FakeWsStreamServer server(script(clip.c_str(), "hevc", false,
                                     {expect("init"), answer(), expect("play"), stream(30, joined)}));
    Session session(server.url("objid=1&streamnum=0"));
    ASSERT_TRUE(waitFor([&] {
        return session.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 25;
    })) << session.log();
    EXPECT_EQ(session.handler.streams(), (std::vector<std::string>{"HEVC"}));
    // Pictures alone would not be enough, as a decoder can recover after complaining about some
    // units. The log must be free of decoding errors too.
    EXPECT_EQ(session.log().find("Error while decoding"), std::string::npos) << session.log();
}

TEST(WebSocketProducer, JpegPicturesDecoded) {
    std::string clip = kestrova::peers::mediaFixture(MediaKind::MjpegMov);
    FakeWsStreamServer server(
        script(clip.c_str(), "jpeg", false, {expect("init"), answer(), expect("play"), stream(10)}));
    Session session(server.url("objid=1&streamnum=0"));
    // No margin here, unlike the H.264 tests: JPEG pictures do not depend on one another, and all
    // ten sent must come out.
    ASSERT_TRUE(waitFor([&] {
        return session.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 10;
    })) << session.log();
    EXPECT_EQ(session.handler.streams(), (std::vector<std::string>{"JPEG"}));
}

// Each row is a reply to "init" and the second state the host hears. Nothing is played, so what is
// seen comes from the answer alone. A row expecting OPENING means that the answer leads to no
// further report within the short wait.
TEST(WebSocketProducer, AnswerTable) {
    struct Case {
        const char* name;
        std::vector<Json::Value> actions;
        int state;  // what the host hears after OPENING
        // Compared as a prefix, and only for rows that end in STOPPED; the other rows leave it
        // empty.
        const char* message;
    };
    Json::Value noVconf;
    noVconf["vconf"] = Json::nullValue;
    Json::Value unknown;
    unknown["mime"] = "audio/x-aac";
    Json::Value error;
    error["error"] = "no such camera";
    // An empty error text does not count as an error. The message is then read as an ordinary
    // answer, and as it has no mime type it fails with "Unknown mime type".
    Json::Value emptyError;
    emptyError["error"] = "";
    Json::Value badAconf;
    badAconf["aconf"] = "AA==";  // one zero byte: trimmed away, no configuration
    const Case cases[] = {
        {"no vconf", {expect("init"), answer(noVconf)}, ::OPENING, ""},
        {"unknown mime", {expect("init"), answer(unknown)}, ::STOPPED, "Unknown mime type"},
        {"error", {expect("init"), action("json", error)}, ::STOPPED, "no such camera"},
        {"empty error", {expect("init"), action("json", emptyError)}, ::STOPPED,
         "Unknown mime type"},
        {"bad json", {expect("init"), action("text", "{\"mime\":")}, ::STOPPED,
         "Text message is not JSON: "},
        {"fragmented", {expect("init"), action("fragments", [] {
             // The split falls inside the mime string, so neither part is valid JSON by itself and
             // only the joined text can be parsed. The result names JPEG and has no vconf, yet it
             // opens, whereas the H.264 answer without vconf in the first row does not.
             Json::Value parts;
             parts.append("{\"mime\":\"video/x-jp");
             parts.append("eg\"}");
             return parts;
         }())}, ::OPENED, ""},
        {"audio fails alone", {expect("init"), answer(badAconf)}, ::OPENED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWsStreamServer server(script(h264Clip().c_str(), "h264", true, c.actions));
        // Play on OPENED is switched off so that no later state can follow the one under test.
        Session session(server.url("objid=1&streamnum=0"), 1, false);
        if (c.state == ::OPENING) {
            ASSERT_TRUE(waitFor([&] { return server.messages().size() >= 1; }));
            // The answer is handled by now; nothing follows OPENING.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(session.handler.stateValues(), (std::vector<int>{::OPENING}));
            continue;
        }
        ASSERT_TRUE(session.waitState(c.state)) << session.log();
        std::vector<int> states = session.handler.stateValues();
        // Guards the two indexed reads that follow.
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states[0], ::OPENING);
        EXPECT_EQ(states[1], c.state);
        if (c.state == ::STOPPED) {
            EXPECT_TRUE(session.hasState(::STOPPED, KS_RESULT_FAILURE));
            // rfind with position 0 can match only at the start, so this is a prefix test. It
            // leaves room for details after the fixed part, such as the parser's own words behind
            // "Text message is not JSON: ".
            EXPECT_EQ(session.message(::STOPPED).rfind(c.message, 0), 0u)
                << session.message(::STOPPED) << "\n" << session.log();
            // open() must return after the failure without anyone calling close(), which the
            // session's destructor would do only later.
            ASSERT_TRUE(waitFor([&] { return session.opened.load(); }));
        }
        if (std::string(c.name) == "audio fails alone") {
            // The script offers audio as well, so a list with just H264 shows that the bad audio
            // configuration cost the audio stream and left the video alone.
            EXPECT_EQ(session.handler.streams(), (std::vector<std::string>{"H264"}));
        }
    }
}

TEST(WebSocketProducer, SecondAnswerReplacesTheConsumers) {
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), answer(), expect("play"),
                                      stream(20)}));
    // Played only after the second answer: until "play" is built every
    // text counts as an answer to "init".
    std::atomic<int> opened{0};
    Session session(server.url("objid=1&streamnum=0"), 1, false, 1.0f, "", false,
                    [&](WebSocketMediaStreamProducerImpl* producer, int state) {
                        // The first OPENED is counted and ignored; the second, caused by the
                        // second answer, starts the play. The counter is declared before the
                        // session, so it is still alive when the session's last callbacks run.
                        if (state == ::OPENED && ++opened == 2) producer->play();
                    });
    ASSERT_TRUE(waitFor([&] {
        return session.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 15;
    })) << session.log();
    // H264 twice: the second answer announces its stream anew instead of silently reusing the
    // first one.
    EXPECT_EQ(session.handler.streams(), (std::vector<std::string>{"H264", "H264"}));
}

TEST(WebSocketProducer, MetadataJoinsTheFrameOfItsTime) {
    // Undecoded frames carry their metadata as received.
    Json::Value metadata;
    Json::Value first;
    first["pts"] = "20260101120000.000000";
    first["list"]["car"] = 1;
    // A copy of the first entry with another count but the same "pts", so both entries belong to
    // one frame and must be delivered together.
    Json::Value second = first;
    second["list"]["car"] = 2;
    metadata["metadata"].append(first);
    metadata["metadata"].append(second);
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"),
                                      action("json", metadata), stream(3)}));
    // Mode 0 hands frames on undecoded, which keeps units and their metadata in the order they
    // were received.
    Session session(server.url("objid=1&streamnum=0"), 0);
    ASSERT_TRUE(waitFor([&] { return session.handler.count(1, false) >= 3; })) << session.log();
    std::vector<FrameHandler::Frame> frames = session.handler.frames();
    // The first unit (SEI before the key frame's slice) has the stream's
    // first time and takes the entry; the ones after find none.
    EXPECT_EQ(frames[0].metadata,
              "[{\"list\":{\"car\":1},\"pts\":\"20260101120000.000000\"},"
              "{\"list\":{\"car\":2},\"pts\":\"20260101120000.000000\"}]");
    // An entry is used up by the frame that takes it, so none of the later frames may repeat it.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].metadata, "") << i;
}

// A "pts" whose fraction spells a huge number keeps frame times sane: with
// the jitter buffer on, every frame still comes out.
TEST(WebSocketProducer, HostilePtsFractionLosesNoFrameInTheJitterBuffer) {
    Json::Value hostile;
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value. Scaling it or adding it to
    // a time without a check would overflow and put the frame far out of place.
    hostile["pts_fraction"] = "9223372036854775807";
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"), stream(30, hostile)}));
    // The 300 is the jitter buffer in milliseconds. With it on, frames are released by time, so a
    // frame with a wild time could be held for good and the count below would not be reached.
    Session session(server.url("objid=1&streamnum=0"), 0, true, 1.0f, "", false, nullptr, 300);
    // 30 access units, some of two NAL units.
    EXPECT_TRUE(waitFor([&] { return session.handler.count(1, false) >= 30; })) << session.log();
}

TEST(WebSocketProducer, LargeVideoMessageArrivesWhole) {
    Json::Value large;
    large["size"] = 1500000;
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"),
                                      action("large", large), stream(1)}));
    Session session(server.url("objid=1&streamnum=0"), 0);
    // Two units at least: the large one and one from the ordinary stream after it, which shows
    // that reading goes on correctly behind the big message.
    ASSERT_TRUE(waitFor([&] { return session.handler.count(1, false) >= 2; })) << session.log();
    // 1500000 - 5 bytes of payload behind the sets and a start code.
    int largest = 0;
    for (const auto& f : session.handler.frames()) largest = std::max(largest, f.size);
    // Lower bound: 1500000 - 5 bytes of payload plus a 4-byte start code is 1499999. The upper
    // bound of 1500064 leaves a little room for the parameter sets, yet would catch data that was
    // added twice.
    EXPECT_GE(largest, 1500000 - 5 + 4);
    EXPECT_LT(largest, 1500000 + 64);
}

TEST(WebSocketProducer, EndNoticesAtNormalAndFastSpeed) {
    // The speed decides what the end of a chunk does: at 1 it is reported to the host, at 4 it
    // makes the producer ask for more.
    for (float speed : {1.0f, 4.0f}) {
        SCOPED_TRACE(speed);
        FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                         {expect("init"), answer(), expect("play"), stream(2),
                                          event("EOS"), event("EOA"), event("EOC")}));
        Session session(server.url("objid=1&streamnum=0&startTime=20260101120000"), 1, true,
                        speed);
        // The script sends EOS before EOA, so once the end of the archive is seen the end of the
        // stream must be there already. The next line can check it without waiting.
        ASSERT_TRUE(session.waitState(::IDLE, KS_RESULT_END_OF_ARCHIVE)) << session.log();
        EXPECT_TRUE(session.hasState(::IDLE, KS_RESULT_END_OF_STREAM));
        if (speed == 1.0f) {
            ASSERT_TRUE(session.waitState(::IDLE, KS_RESULT_END_OF_CHUNK));
        } else {
            // The chunk's end asks for the next one at once; the host hears nothing.
            ASSERT_TRUE(waitFor([&] {
                // The first "play" comes from the OPENED hook, the second is the producer's own
                // request for the next chunk.
                std::vector<std::string> c = server.commands();
                return std::count(c.begin(), c.end(), "play") == 2;
            }));
            // Gives a wrongly sent report time to arrive before its absence is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(session.hasState(::IDLE, KS_RESULT_END_OF_CHUNK));
        }
        // The notices end nothing: the session goes on.
        EXPECT_FALSE(session.hasState(::STOPPED, kAnyCode));
        EXPECT_NE(session.log().find("End of chunk\n"), std::string::npos);
    }
}

// The same three calls are made on both kinds of stream. On an archive each becomes a command, and
// they leave in call order; on a live stream they change no setting, queue nothing and report
// nothing.
TEST(WebSocketProducer, ControlsOnArchiveQueueCommandsInOrderAndLiveIgnoresThem) {
    for (bool archive : {true, false}) {
        SCOPED_TRACE(archive);
        FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                         {expect("init"), answer(), expect("play"), stream(2)}));
        // The presence of startTime is what makes this an archive stream; the value "x" is not a
        // real time, and the session still opens and plays.
        Session session(server.url(archive ? "objid=1&streamnum=0&startTime=x" : "objid=1&streamnum=0"));
        ASSERT_TRUE(session.waitState(::PLAY_FROM_SERVER)) << session.log();
        // Drops the states of opening and playing, so those examined below come after this point.
        session.handler.clear();
        // As the player's handler does: a control call whose report another
        // thread is delivering (the open thread, reporting a frame's state)
        // returns once that thread has delivered it.
        session.handler.waitForHandOff = true;
        // Three calls within a millisecond.
        session.producer->pause();
        session.producer->setPlaybackSpeed(4.0f);
        // 4102444800 is above 2147483647, so a signed 32-bit time would overflow. It leaves as
        // 21000101000000, the same moment written as year, month, day, hour, minute and second.
        session.producer->moveToTs(4102444800);  // 2100-01-01: past 32 bits
        if (!archive) {
            EXPECT_EQ(session.producer->queuedCommands(), 0u);
            EXPECT_FLOAT_EQ(session.producer->speed(), 1.0f);
            // Time for a wrongly sent command to reach the server before its list is compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(server.commands(), (std::vector<std::string>{"init", "play"}));
            EXPECT_TRUE(session.handler.states().empty());
            continue;
        }
        EXPECT_TRUE(session.hasState(::IDLE, kAnyCode));  // pause reports at once
        // Five messages: "init" and "play" from the opening, then the three commands made above.
        std::vector<FakeWsStreamServer::Message> got = server.messages(5);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[2].text, "{\"cmd\":\"pause\"}\n");
        EXPECT_EQ(got[3].text, "{\"cmd\":\"set\",\"params\":{\"speed\":4.0}}\n");
        EXPECT_EQ(got[4].text, "{\"cmd\":\"set\",\"params\":{\"ts\":21000101000000}}\n");
        // One per send turn: each left on a turn of its own.
        EXPECT_LT(got[2].time, got[3].time);
        EXPECT_LT(got[3].time, got[4].time);
        // The producer keeps the requested values itself, beside the commands it sent to the
        // server.
        EXPECT_EQ(session.producer->jumpTarget(), 4102444800);
        EXPECT_FLOAT_EQ(session.producer->speed(), 4.0f);
    }
}

TEST(WebSocketProducer, PlayBeforeOpenedQueuesNothing) {
    // The answer comes 3 s after "init": the play below is made before it
    // however late this thread sees the server's log.
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), action("sleep_ms", 3000), answer()}));
    Session session(server.url("objid=1&streamnum=0"), 1, false);
    // Once "init" has reached the server, the producer is connected but has no answer yet, which
    // is exactly the state this test needs.
    ASSERT_TRUE(waitFor([&] { return server.messages().size() >= 1; }));
    session.producer->play();
    // Checks the test's own premise. If the answer had already come, the play above would have
    // been a valid one and the next check would mean nothing.
    ASSERT_FALSE(session.hasState(::OPENED, kAnyCode)) << "the play came after the answer";
    EXPECT_EQ(session.producer->queuedCommands(), 0u);
    ASSERT_TRUE(session.waitState(::OPENED));
    session.producer->play();
    // Waits for the second message and then compares the whole list: had the early play been kept,
    // a "play" would have gone out twice.
    ASSERT_TRUE(waitFor([&] { return server.messages().size() >= 2; }));
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"init", "play"}));
}

TEST(WebSocketProducer, MissingStreamParametersStopBeforeConnecting) {
    FakeWsStreamServer server(script(nullptr, nullptr, false, {expect("init")}));
    // The query has an objid but no streamnum. One missing argument is enough to stop.
    Session session(server.url("objid=5"));
    ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE));
    EXPECT_EQ(session.handler.stateValues(), (std::vector<int>{::OPENING, ::STOPPED}));
    EXPECT_EQ(session.message(::STOPPED).rfind("Missing 'objid' or 'streamnum' argument in the URL", 0),
              0u);
    ASSERT_TRUE(waitFor([&] { return session.opened.load(); }));
    // The failure is decided from the URL alone, so the server must not have received so much as
    // an "init".
    EXPECT_TRUE(server.messages().empty());
}

TEST(WebSocketProducer, StoreModeWithoutTimesStops) {
    FakeWsStreamServer server(script(nullptr, nullptr, false, {expect("init")}));
    // Store mode is on and a base directory is given; what the URL lacks is the times. The session
    // stops all the same, with the log text checked below.
    Session session(server.url("objid=1&streamnum=0"), 1, true, 2.0f, "/tmp/archive", true);
    ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE));
    EXPECT_NE(session.log().find("Can't storing chunks to empty base_dir\n"), std::string::npos);
}

TEST(WebSocketProducer, ServerClosingIsAnUnexpectedEnd) {
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"), stream(3),
                                      action("close", true)}));
    Session session(server.url("objid=1&streamnum=0"));
    ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
    // The host did not ask for the end, so a close by the server counts as a failure even though
    // three frames had been delivered.
    EXPECT_EQ(session.message(::STOPPED), "Unexpected end of stream");
    ASSERT_TRUE(waitFor([&] { return session.opened.load(); }));
}

// A server that goes quiet while the stream plays (a pulled cable looks the
// same to a receive-only client) ends the session; a paused one, or one that
// has said the stream is over, may stay quiet.
TEST(WebSocketProducer, SilenceWhilePlayingEndsTheSessionAfterTheDataDeadline) {
    // A row gives the server's script, whether the host pauses, and whether silence must end the
    // session. The first two rows must stop, with frames before the silence and without any; the
    // last two must survive it.
    struct Case {
        const char* name;
        const char* query;
        std::vector<Json::Value> actions;
        bool pause;
        bool stops;
    };
    const Case cases[] = {
        {"quiet after 50 frames", "objid=1&streamnum=0",
         {expect("init"), answer(), expect("play"), stream(50)}, false, true},
        {"never a frame after play", "objid=1&streamnum=0", {expect("init"), answer()}, false,
         true},
        // Quiet for longer than the deadline while paused, then the end.
        {"paused", "objid=1&streamnum=0&startTime=x",
         {expect("init"), answer(), expect("play"), stream(5), expect("pause"),
          action("sleep_ms", 2500), event("EOS")},
         true, false},
        {"after the end of the stream", "objid=1&streamnum=0",
         {expect("init"), answer(), expect("play"), stream(5), event("EOS"), action("sleep_ms", 2500),
          event("EOC")},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false, c.actions));
        // The paused case pauses on the player's thread as its first frame
        // is reported: the five frames are over within the deadline, and a
        // pause from this thread could come after it on a busy machine.
        Session::Hook hook = [&c](WebSocketMediaStreamProducerImpl* producer, int state) {
            // The hook replaces the session's automatic play, so it has to start the stream itself
            // before it can pause it.
            if (state == ::OPENED) producer->play();
            if (c.pause && state == ::PLAY_FROM_SERVER) producer->pause();
        };
        // The deadline is 1000 ms, while the quiet rows sleep for 2500 ms, well beyond it. A
        // session that still counted time while paused or after the end of the stream would have
        // stopped before the next notice came.
        Session session(server.url(c.query), 0, true, 1.0f, "", false, hook, 0,
                        std::chrono::milliseconds(1000));
        if (c.stops) {
            ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
            // The 1000 ms deadline is reported in whole seconds.
            EXPECT_EQ(session.message(::STOPPED), "No data from the server for 1 s");
            EXPECT_TRUE(waitFor([&] { return session.opened.load(); }));
            continue;
        }
        if (c.pause) {
            // The notice is sent after the 2.5 s of silence, so receiving it shows that the
            // session outlived the deadline.
            ASSERT_TRUE(session.waitState(::IDLE, KS_RESULT_END_OF_STREAM)) << session.log();
            EXPECT_TRUE(session.hasState(::PLAY_FROM_SERVER, kAnyCode));
        } else {
            // The end of a chunk comes 2.5 s after the end of the stream.
            ASSERT_TRUE(session.waitState(::IDLE, KS_RESULT_END_OF_CHUNK)) << session.log();
        }
        EXPECT_FALSE(session.hasState(::STOPPED, kAnyCode)) << session.message(::STOPPED);
    }
}

// A stop (here the server's error) ends what the same read brought: the
// end notice behind the error reaches nobody, nor do the frames.
TEST(WebSocketProducer, NothingIsHandedOnAfterAStop) {
    Json::Value error;
    error["error"] = "camera gone";
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"),
                                      action("json", error), event("EOS"), stream(30)}));
    // Undecoded mode, so that a frame slipping through would be counted directly and not be held
    // back inside a decoder.
    Session session(server.url("objid=1&streamnum=0"), 0);
    ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
    EXPECT_EQ(session.message(::STOPPED), "camera gone");
    ASSERT_TRUE(waitFor([&] { return session.opened.load(); }));
    // STOPPED has to be the last report of the session; open() has returned by now, so its thread
    // can add nothing more.
    EXPECT_EQ(session.handler.stateValues().back(), ::STOPPED);
    EXPECT_FALSE(session.hasState(::IDLE, KS_RESULT_END_OF_STREAM));
    EXPECT_EQ(session.handler.frames().size(), 0u);
}

// The name's first address (::1) refuses: the next one is tried, with the
// name still in the handshake.
TEST(WebSocketProducer, DualStackNameWhoseFirstAddressRefusesPlays) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"), stream(20)}));
    Session session(server.url("objid=1&streamnum=0", kestrova::peers::kDualStackHost), 0);
    // Fifteen of the twenty frames are enough to show that the stream plays over the second
    // address.
    ASSERT_TRUE(waitFor([&] { return session.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, false) >= 15; }))
        << session.log();
    // The log line proves that the first address was tried and given up. Without it the test would
    // also pass if the name had led straight to 127.0.0.1.
    EXPECT_NE(session.log().find(std::string("Trying the next address of ") +
                                 kestrova::peers::kDualStackHost + ": 127.0.0.1"),
              std::string::npos)
        << session.log();
    EXPECT_FALSE(session.hasState(::STOPPED, kAnyCode));
}

TEST(WebSocketProducer, CloseWhileConnectedReportsNoFailure) {
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"),
                                      stream(0, [] {
                                          // A looping stream sent in real time, so that the
                                          // connection is still busy when close() is called below.
                                          Json::Value v;
                                          v["loop"] = true;
                                          v["realtime"] = true;
                                          return v;
                                      }())}));
    Session session(server.url("objid=1&streamnum=0"));
    ASSERT_TRUE(session.waitState(::PLAY_FROM_SERVER)) << session.log();
    // Called here from the test's thread while the open thread is at work. The session's
    // destructor calls it again, so a second close() must do no harm.
    session.producer->close();
    ASSERT_TRUE(waitFor([&] { return session.opened.load(); }));
    // A close asked for by the host ends in IDLE; STOPPED is kept for ends the host did not ask
    // for.
    EXPECT_TRUE(session.hasState(::IDLE, kAnyCode));
    EXPECT_FALSE(session.hasState(::STOPPED, kAnyCode));
}

TEST(WebSocketProducer, PingIsAnsweredAndPlayGoesOn) {
    // Ten pictures after the ping, and one more for the picture the decoder's
    // second frame thread holds until the next frame comes.
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"),
                                      action("ping", "are you there"), stream(11)}));
    Session session(server.url("objid=1&streamnum=0"));
    ASSERT_TRUE(waitFor([&] {
        return session.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 10;
    })) << session.log();
    bool answered = false;
    // The pong must return the ping's own text. The server's record lists it among the messages,
    // and as the pictures were scripted after the ping, the answer is expected there by now.
    for (const auto& m : server.messages()) answered = answered || m.text == "pong are you there";
    EXPECT_TRUE(answered);
    EXPECT_FALSE(session.hasState(::STOPPED, kAnyCode));
}

// A server that does not take the upgrade: the reason is reported; the
// request carried the name in Host and Origin.
TEST(WebSocketProducer, UpgradeRefusalsEndStopped) {
    using kestrova::media::test::ScriptedHttpPeer;
    // Each row is a raw HTTP reply from a peer that knows nothing of WebSocket, together with the
    // exact reason the host must be given. An empty reply stands for a connection that ends
    // without one.
    struct Case {
        const char* name;
        std::string answer;
        const char* message;
    };
    const Case cases[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         "Unable to connect: the server refused the upgrade: HTTP/1.1 404 Not Found"},
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "Unable to connect: the server's Sec-WebSocket-Accept does not match the key"},
        {"closed without an answer", "",
         "Unable to connect: the connection ended before the WebSocket upgrade"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer(c.answer);
        Session session("ws://127.0.0.1:" + std::to_string(peer.port()) +
                        "/stream?objid=1&streamnum=0");
        ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
        EXPECT_EQ(session.message(::STOPPED), c.message);
        EXPECT_FALSE(session.hasState(::OPENED, kAnyCode));
        std::string request = peer.request();
        // The request asks for "/" although the URL has a path and a query. The stream's
        // parameters travel later in the "init" message, so they do not appear in the upgrade
        // request.
        EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
        // Host and Origin carry the name without the port, even though the peer listens on a port
        // of its own.
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nOrigin: http://127.0.0.1\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nSec-WebSocket-Key: "), std::string::npos) << request;
    }
}

class WebSocketProducerTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created once for the suite and shared by its tests, which only read from it.
        // SSL_CERT_FILE points at its files, so it must last until the last test has ended.
        certificates = new TestCertificates;
        // The names are what the tests vary: this one carries the address both as IP and as DNS
        // entry, "named" and "dual" carry just their host name.
        certificates->server("server", "IP:127.0.0.1,DNS:127.0.0.1");
        certificates->server("named", std::string("DNS:") + kestrova::peers::kLoopbackAliasHost);
        certificates->server("dual", std::string("DNS:") + kestrova::peers::kDualStackHost);
        // Signed by the CA the client trusts and issued for the right address, so the date is the
        // one thing left to refuse it for.
        certificates->server("expired", "IP:127.0.0.1,DNS:127.0.0.1", "ca", -1);
        // A second CA that signs none of the server certificates here. Trusting it in place of
        // "ca" makes an otherwise good certificate untrusted.
        certificates->ca("stranger");
        certificates->selfSigned("self", "IP:127.0.0.1,DNS:127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
        // The variable names a file of the certificates just deleted, and later tests in this
        // process must not inherit it.
        unsetenv("SSL_CERT_FILE");
    }
    // Static because SetUpTestSuite runs without a fixture object; owned by the suite, from its
    // set-up to its tear-down.
    static TestCertificates* certificates;
};
TestCertificates* WebSocketProducerTls::certificates = nullptr;

// The connection goes to the address the name gave; the certificate must
// still carry the name of the URL. A refusal says why.
TEST_F(WebSocketProducerTls, TrustedUntrustedAndWrongHost) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    struct Case {
        const char* name;
        const char* trusted;  // the CA the client trusts
        const char* certificate;  // the server's
        const char* host;
        const char* refusal;  // null: plays
    };
    const char* alias = kestrova::peers::kLoopbackAliasHost;
    const char* dual = kestrova::peers::kDualStackHost;
    // The refused rows differ from an accepted one in a single point: the CA, the host name, the
    // date or the signer. The text after the prefix is OpenSSL's own wording, so these rows depend
    // on how the library spells it.
    const Case cases[] = {
        {"trusted", "ca", "server", "127.0.0.1", nullptr},
        {"untrusted", "stranger", "server", "127.0.0.1",
         "Certificate check failed: unable to get local issuer certificate (depth 0)"},
        {"wrong host", "ca", "server", alias, "Certificate check failed: hostname mismatch (depth 0)"},
        {"named", "ca", "named", alias, nullptr},
        {"named, reached by its address", "ca", "named", "127.0.0.1",
         "Certificate check failed: IP address mismatch (depth 0)"},
        {"named, its second address", "ca", "dual", dual, nullptr},
        {"expired", "ca", "expired", "127.0.0.1",
         "Certificate check failed: certificate has expired (depth 0)"},
        {"self-signed", "ca", "self", "127.0.0.1",
         "Certificate check failed: self-signed certificate (depth 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read when the library's context is created.
        setenv("SSL_CERT_FILE", certificates->pem(c.trusted).c_str(), 1);
        // A certificate and key make this server speak TLS; other tests pass empty strings to get
        // a plain one.
        FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                         {expect("init"), answer(), expect("play"), stream(20)}),
                                  certificates->pem(c.certificate), certificates->key(c.certificate));
        Session session(server.url("objid=1&streamnum=0", c.host));
        if (c.refusal == nullptr) {
            ASSERT_TRUE(waitFor([&] {
                return session.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 15;
            })) << session.log();
        } else {
            ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
            EXPECT_EQ(session.message(::STOPPED), c.refusal);
            EXPECT_FALSE(session.hasState(::OPENED, kAnyCode));
            // No message may leave before the certificate is accepted, because "init" can carry
            // the stream's ticket.
            EXPECT_TRUE(server.messages().empty());
        }
    }
}

// Players whose lives overlap, as strobin's do: each one's TLS state (built
// with its library context) goes with it, whichever player was opened last;
// a leak check at exit (the AddressSanitizer build) shows any left behind.
// The two TLS handshakes may overlap and must both succeed.
TEST_F(WebSocketProducerTls, OverlappingPlayersPlayAndEndInTheOrderOpened) {
    setenv("SSL_CERT_FILE", certificates->pem("ca").c_str(), 1);
    // Declared before the sessions, so the servers are destroyed after them even when an assertion
    // leaves the test early.
    std::vector<std::unique_ptr<FakeWsStreamServer>> servers;
    std::vector<std::unique_ptr<Session>> sessions;
    // TLS, plain, TLS: the two TLS players overlap with each other and with one that has no TLS
    // state at all.
    for (bool tls : {true, false, true}) {
        std::string actions = script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"), stream(20)});
        servers.push_back(std::make_unique<FakeWsStreamServer>(
            actions, tls ? certificates->pem("server") : "", tls ? certificates->key("server") : ""));
        sessions.push_back(std::make_unique<Session>(servers.back()->url("objid=1&streamnum=0")));
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(i);
        // All three sessions are open at this point; the loop reads them in turn, but they play at
        // the same time.
        EXPECT_TRUE(waitFor([&] {
            return sessions[i]->handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 15;
        })) << sessions[i]->log();
    }
    // Ends the sessions first opened, first closed, so the earlier TLS player goes while the later
    // one is still alive. Its state must not be shared with, or taken from, the survivor.
    for (std::unique_ptr<Session>& session : sessions) session.reset();
}


// A handshake the server never answers holds up no other player's open: the
// others are playing while it still waits (until the open time-out).
TEST_F(WebSocketProducerTls, StalledHandshakeHoldsUpNoOtherOpen) {
    setenv("SSL_CERT_FILE", certificates->pem("ca").c_str(), 1);
    // The last argument holds back the handshake; -1 holds it for good, as in the "handshake never
    // answered" row of OpenThatNeverEndsStopsAfterTheOpenTimeOut.
    FakeWsStreamServer stalled(script(nullptr, nullptr, false, {expect("init")}),
                               certificates->pem("server"), certificates->key("server"), 60, -1);
    std::vector<std::unique_ptr<FakeWsStreamServer>> servers;
    for (bool tls : {false, true}) {
        servers.push_back(std::make_unique<FakeWsStreamServer>(
            script(h264Clip().c_str(), "h264", false,
                   {expect("init"), answer(), expect("play"), stream(5)}),
            tls ? certificates->pem("server") : "", tls ? certificates->key("server") : ""));
    }
    // Started before the others, so that its handshake is already hanging when they open.
    Session waiting(stalled.url("objid=1&streamnum=0"));
    ASSERT_TRUE(waiting.waitState(::OPENING));
    // Its hello is sent by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<Session>> others;
    for (auto& server : servers)
        others.push_back(std::make_unique<Session>(server->url("objid=1&streamnum=0")));
    // A limit of 40 s in place of the usual 60 s.
    for (auto& other : others)
        ASSERT_TRUE(other->waitState(::OPENED, kAnyCode, std::chrono::seconds(40))) << other->log();
    // The stalled player must still be in OPENING when the others have opened. Had it timed out or
    // failed by then, their success would not show that they ran beside it.
    EXPECT_EQ(waiting.handler.stateValues(), (std::vector<int>{::OPENING})) << waiting.log();
}

// Other players' contexts made while a handshake is under way leave it
// intact: the certificate check finds what it needs whatever came later.
TEST_F(WebSocketProducerTls, HandshakeUnderWaySurvivesOtherPlayersOpens) {
    setenv("SSL_CERT_FILE", certificates->pem("ca").c_str(), 1);
    // The server holds its handshake for 1500 ms, long enough for the other players below to begin
    // opening in the middle of it.
    FakeWsStreamServer held(script(h264Clip().c_str(), "h264", false,
                                   {expect("init"), answer(), expect("play"), stream(20)}),
                            certificates->pem("server"), certificates->key("server"), 60, 1500);
    Session first(held.url("objid=1&streamnum=0"));
    ASSERT_TRUE(first.waitState(::OPENING));
    // By now about 300 of the 1500 ms have passed, so the first player's handshake is under way
    // but cannot have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<FakeWsStreamServer>> servers;
    std::vector<std::unique_ptr<Session>> others;
    for (bool tls : {false, true}) {
        servers.push_back(std::make_unique<FakeWsStreamServer>(
            script(h264Clip().c_str(), "h264", false,
                   {expect("init"), answer(), expect("play"), stream(20)}),
            tls ? certificates->pem("server") : "", tls ? certificates->key("server") : ""));
        others.push_back(std::make_unique<Session>(servers.back()->url("objid=1&streamnum=0")));
        // Waits for each player to open before the next is made, so their contexts are created one
        // after the other and not in a burst.
        ASSERT_TRUE(others.back()->waitState(::OPENED)) << others.back()->log();
    }
    // Playing proves that the first handshake completed, its certificate check included, after the
    // other contexts had appeared.
    EXPECT_TRUE(waitFor([&] {
        return first.handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 15;
    })) << first.log();
    for (std::unique_ptr<Session>& other : others) {
        EXPECT_TRUE(waitFor([&] {
            return other->handler.count(kestrova::media::MEDIA_TYPE_VIDEO, true) >= 15;
        })) << other->log();
    }
}

// Both schemes share one framing: a frame the protocol forbids ends either
// with the same reason.
TEST_F(WebSocketProducerTls, ProtocolErrorsEndStoppedOnBothSchemes) {
    setenv("SSL_CERT_FILE", certificates->pem("ca").c_str(), 1);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The frames are written as hex digits, two to a byte. So the 2 * 126 digits of the long ping
    // make 126 bytes, one more than the 125 a control frame may carry.
    const Case cases[] = {
        {"masked", "828101020304ff", "WebSocket protocol error: masked frame from the server"},
        {"unknown opcode", "8300", "WebSocket protocol error: unknown opcode"},
        {"reserved bits", "c20161", "WebSocket protocol error: reserved bits set"},
        {"fragmented ping", "09017a", "WebSocket protocol error: fragmented control frame"},
        {"continuation first", "800161",
         "WebSocket protocol error: continuation frame without a message"},
        {"126-byte ping", "897e007e" + std::string(2 * 126, '7'),
         "WebSocket protocol error: control frame longer than 125 bytes"},
        {"length past 2^63", "827f8000000000000000",
         "WebSocket protocol error: frame length past 2^63"},
    };
    for (const Case& c : cases) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tls ? ", wss" : ", ws"));
            // The bad frame follows a normal start of the stream, so it reaches a session that has
            // opened, which the last check of the loop confirms.
            FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                             {expect("init"), answer(), expect("play"), stream(2),
                                              action("raw_hex", c.bytes)}),
                                      tls ? certificates->pem("server") : "",
                                      tls ? certificates->key("server") : "");
            Session session(server.url("objid=1&streamnum=0"));
            ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
            EXPECT_EQ(session.message(::STOPPED), c.message);
            EXPECT_TRUE(session.hasState(::OPENED, kAnyCode));
        }
    }
}

// The request offers no extension and no subprotocol, so an answer that
// chooses one is refused, as is a status that only begins with 101; the
// answers carry the right Sec-WebSocket-Accept, and nothing is sent after a
// refused one.
TEST_F(WebSocketProducerTls, UpgradeAnswersTheClientMustRefuse) {
    setenv("SSL_CERT_FILE", certificates->pem("ca").c_str(), 1);
    // The first row is the control: the same script without a changed status or header is
    // accepted, so the other rows can only fail for the one thing they add.
    struct Case {
        const char* name;
        const char* status;
        const char* header;  // name, then value; null: none
        const char* value;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {"accepted", "101 Switching Protocols", nullptr, nullptr, nullptr},
        {"status 1010", "1010 Switching Protocols", nullptr, nullptr,
         "Unable to connect: the server refused the upgrade: HTTP/1.1 1010 Switching Protocols"},
        {"extension", "101 Switching Protocols", "Sec-WebSocket-Extensions",
         "permessage-deflate",
         "Unable to connect: the server chose an extension the client did not ask for: "
         "permessage-deflate"},
        {"subprotocol", "101 Switching Protocols", "Sec-WebSocket-Protocol", "chat",
         "Unable to connect: the server chose a subprotocol the client did not ask for: chat"},
    };
    for (const Case& c : cases) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tls ? ", wss" : ", ws"));
            // Built by hand instead of by script(), as this test needs only the server's reply to
            // the upgrade and no media or actions.
            Json::Value s;
            s["upgrade"]["status"] = c.status;
            if (c.header != nullptr) s["upgrade"]["headers"][c.header] = c.value;
            FakeWsStreamServer server(Json::writeString(Json::StreamWriterBuilder(), s),
                                      tls ? certificates->pem("server") : "",
                                      tls ? certificates->key("server") : "");
            Session session(server.url("objid=1&streamnum=0"));
            if (c.message == nullptr) {
                // Taken: "init" follows the answer.
                EXPECT_FALSE(server.messages(1).empty()) << session.log();
                EXPECT_FALSE(session.hasState(::STOPPED, kAnyCode)) << session.message(::STOPPED);
                continue;
            }
            ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
            EXPECT_EQ(session.message(::STOPPED), c.message);
            // After a refused upgrade the client has to hang up without sending "init".
            EXPECT_TRUE(server.messages().empty());
        }
    }
}

// A client may not send every code a server may: the reporting codes
// (1005, 1006, 1015) and those out of the defined ranges are answered with
// 1000, the others echoed.
TEST_F(WebSocketProducerTls, ServerCloseIsAnsweredWithACodeAClientMaySend) {
    setenv("SSL_CERT_FILE", certificates->pem("ca").c_str(), 1);
    struct Case {
        // The last four digits are the close code, high byte first: 03ee is 1006, 1388 is 5000 and
        // 0bb8 is 3000. A frame that ends in 00 has no payload and so no code.
        const char* frame;
        const char* answer;
    };
    const Case cases[] = {
        {"880203ee", "close 1000"},  // 1006
        {"8800", "close 1000"},      // no code: 1005
        {"880203f7", "close 1000"},  // 1015
        {"88021388", "close 1000"},  // 5000
        {"88020bb8", "close 3000"},
        {"880203e9", "close 1001"},
    };
    for (const Case& c : cases) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.frame) + (tls ? ", wss" : ", ws"));
            Json::Value logClose;
            // Asks the server to record the client's close frame, which shows up among its
            // messages as "close" and the code.
            logClose["log_close"] = true;
            FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                             {expect("init"), answer(), expect("play"), stream(2),
                                              action("raw_hex", c.frame)},
                                             logClose),
                                      tls ? certificates->pem("server") : "",
                                      tls ? certificates->key("server") : "");
            Session session(server.url("objid=1&streamnum=0"));
            ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
            // The code does not matter to the host: whatever the server closes with, the end is
            // reported in the same way.
            EXPECT_EQ(session.message(::STOPPED), "Unexpected end of stream");
            std::string logged;
            // STOPPED can reach the host before the server has read the client's close frame, so
            // the record is polled and not read once.
            ASSERT_TRUE(waitFor([&] {
                for (const auto& m : server.messages())
                    if (m.text.rfind("close ", 0) == 0) logged = m.text;
                return !logged.empty();
            })) << session.log();
            EXPECT_EQ(logged, c.answer);
        }
    }
}

TEST(WebSocketProducer, EveryFailedConnectEndsStopped) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    struct Case {
        const char* name;
        std::string url;
    };
    const std::string query = "/stream?objid=1&streamnum=0";
    // The unresolvable rows fail before any connection, so their port 9 is never used. The last
    // row names an address and fails at the connection itself.
    const Case cases[] = {
        {"unresolvable", std::string("ws://") + kestrova::peers::kUnresolvableHost + ":9" + query},
        {"unresolvable over TLS",
         std::string("wss://") + kestrova::peers::kUnresolvableHost + ":9" + query},
        {"refused", "ws://127.0.0.1:1" + query},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(c.url);
        ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
        // Exactly two states: a failed connect must neither repeat its report nor pass through
        // OPENED.
        EXPECT_EQ(session.handler.stateValues(), (std::vector<int>{::OPENING, ::STOPPED}));
        // Only the beginning is fixed, because the rest of the text depends on how the connection
        // failed.
        EXPECT_EQ(session.message(::STOPPED).rfind("Unable to connect", 0), 0u)
            << session.message(::STOPPED);
        EXPECT_TRUE(waitFor([&] { return session.opened.load(); }));
    }
}

TEST(WebSocketProducer, SlowNameLookupHoldsUpNoOtherPlayer) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    // The slow name's lookup lasts 10 s here: a lookup that held every
    // player's library calls would let no frame through for that long.
    setenv("KS_SLOW_LOOKUP_MS", "10000", 1);
    FakeWsStreamServer server(kestrova::peers::loopingVideoScript(h264Clip()));
    Session healthy(server.url("objid=1&streamnum=0"), 0);
    // The healthy player must be running before the slow lookup starts; otherwise a delay in its
    // own opening could be mistaken for one caused by the lookup.
    ASSERT_TRUE(waitFor([&] { return healthy.handler.count(1, false) >= 10; })) << healthy.log();
    Session slow(server.url("objid=1&streamnum=0", kestrova::peers::kSlowHost), 0);
    ASSERT_TRUE(waitFor([] { return kestrova::peers::slowLookupsWaiting() > 0; }))
        << slow.log();
    // Ten more frames (0.4 s of the stream) arrive while the lookup waits.
    size_t before = healthy.handler.count(1, false);
    ASSERT_TRUE(waitFor([&] { return healthy.handler.count(1, false) >= before + 10; }))
        << healthy.log();
    // Still waiting after those frames, so they really came during the lookup and not once it had
    // ended.
    EXPECT_GT(kestrova::peers::slowLookupsWaiting(), 0);
    // The slow player connects to the address its name gave, and plays.
    EXPECT_TRUE(waitFor([&] { return slow.handler.count(1, false) >= 10; })) << slow.log();
    unsetenv("KS_SLOW_LOOKUP_MS");
}

TEST(WebSocketProducer, OpenThatNeverEndsStopsAfterTheOpenTimeOut) {
    // A static setting shared by all producers in the process, so it is put back at the end of the
    // test.
    WebSocketMediaStreamProducerImpl::setOpenTimeoutForTests(std::chrono::milliseconds(1500));
    Json::Value noVconf;
    noVconf["vconf"] = Json::nullValue;
    Json::Value shortVconf;
    shortVconf["vconf"] = "AAAAAQ==";  // the start code alone
    struct Case {
        const char* name;
        std::vector<Json::Value> actions;
        // Passed to the server as its handshake delay: 0 for none, -1 for a handshake that is
        // never answered.
        int holdMs;
    };
    const Case cases[] = {
        {"no answer to init", {expect("init")}, 0},
        {"no vconf", {expect("init"), answer(noVconf)}, 0},
        {"vconf of a start code alone", {expect("init"), answer(shortVconf)}, 0},
        {"handshake never answered", {expect("init")}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false, c.actions), "", "", 60,
                                  c.holdMs);
        Session session(server.url("objid=1&streamnum=0"));
        ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
        // OPENED must not appear: a connection without a usable answer to "init" does not count as
        // open, and the same time limit covers the handshake and the answer.
        EXPECT_EQ(session.handler.stateValues(), (std::vector<int>{::OPENING, ::STOPPED}));
        EXPECT_NE(session.message(::STOPPED).find("timed out"), std::string::npos)
            << session.message(::STOPPED);
        EXPECT_TRUE(waitFor([&] { return session.opened.load(); }));
    }
    // Zero removes the override. The check below confirms that the default of kOpenTimeoutSeconds
    // applies again for the tests that follow.
    WebSocketMediaStreamProducerImpl::setOpenTimeoutForTests(std::chrono::milliseconds(0));
    EXPECT_EQ(WebSocketMediaStreamProducerImpl::openTimeout(),
              std::chrono::seconds(WebSocketMediaStreamProducerImpl::kOpenTimeoutSeconds));
}

TEST(WebSocketProducer, NoSocketIsMinusOne) {
    FakeWsStreamServer server(script(h264Clip().c_str(), "h264", false,
                                     {expect("init"), answer(), expect("play"), stream(3),
                                      action("close", true)}));
    Session session(server.url("objid=1&streamnum=0"), 0, true, 1.0f, "", false,
                    [](WebSocketMediaStreamProducerImpl* producer, int state) {
                        if (state == ::OPENED) {
                            // Read inside the OPENED report, when the connection is certain to
                            // exist.
                            EXPECT_GE(producer->registeredSocket(), 0);
                            producer->play();
                        }
                    });
    ASSERT_TRUE(session.waitState(::STOPPED, KS_RESULT_FAILURE)) << session.log();
    // Waits for open() to return, so that the socket is read after the connection has been taken
    // down and not during it.
    ASSERT_TRUE(waitFor([&] { return session.opened.load(); }));
    // Descriptor 0 is a socket like any other when a host has closed its input.
    EXPECT_EQ(session.producer->registeredSocket(), -1);
}

}  // namespace
