// The RTSP producer against the project's scripted RTSP server: the open
// sequence, play, the archive requests, the RTCP APP notices, BYE and the
// RTCP watchdog. RTP runs interleaved in the RTSP connection, so the server
// script can send RTCP and the producer's own requests are only logged.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "impl/producer/RTSPMediaStreamProducerImpl.h"
#include "ks_player.h"
#include "peers/FakeRtspServer.h"
#include "peers/RecordingHandler.h"

using kestrova::media::RTSPMediaStreamProducerImpl;
using kestrova::media::test::RecordingHandler;

namespace {

const char kToolLine[] = "a=tool:Kestrova streamer v3.5.2\r\n";

std::string sdp(const std::string& extraSessionLines, bool withApplication) {
    std::string text =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\n" + extraSessionLines +
        "t=0 0\r\na=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
    if (withApplication)
        text += "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"
                "a=control:track2\r\n";
    return text;
}

Json::Value respond(const std::string& status, const std::vector<std::string>& headers,
                    const std::string& body = "") {
    Json::Value response;
    response["status"] = status;
    for (const std::string& header : headers) response["headers"].append(header);
    if (!body.empty()) response["body"] = body;
    Json::Value action;
    action["respond"] = response;
    return action;
}

Json::Value expect(const char* method) {
    Json::Value action;
    action["expect"] = method;
    return action;
}

Json::Value sleepMs(int ms) {
    Json::Value action;
    action["sleep_ms"] = ms;
    return action;
}

Json::Value rtcp(const std::vector<std::string>& packets) {
    Json::Value spec;
    spec["channel"] = 1;
    for (const std::string& packet : packets) spec["packets"].append(packet);
    Json::Value action;
    action["rtcp"] = spec;
    return action;
}

// DESCRIBE, SETUP over TCP, PLAY, then the given actions.
std::string sessionScript(const std::string& description, const std::vector<Json::Value>& after) {
    Json::Value actions(Json::arrayValue);
    actions.append(expect("DESCRIBE"));
    actions.append(respond("200 OK", {"Content-Type: application/sdp"}, description));
    actions.append(expect("SETUP"));
    actions.append(respond("200 OK", {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1",
                                      "Session: 4B53A1;timeout=60"}));
    actions.append(expect("PLAY"));
    actions.append(respond("200 OK", {"Session: 4B53A1"}));
    // Lets the producer go back to its loop before anything interleaved comes.
    actions.append(sleepMs(300));
    for (const Json::Value& action : after) actions.append(action);
    Json::Value script;
    script["connections"].append(actions);
    Json::StreamWriterBuilder writer;
    return Json::writeString(writer, script);
}

// The default bound is for a busy machine under a sanitizer.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A state reported with code 0 carries the thread's errno instead.
const int kAnyCode = -1;

// One producer opened on its own thread, as the player does.
class Session {
public:
    explicit Session(const std::string& url, bool playOnOpened = true) {
        if (playOnOpened) {
            handler.stateHook = [this](int state) {
                if (state == ::OPENED) producer->play();
            };
        }
        producer = new RTSPMediaStreamProducerImpl(&handler, url, 0, 0, true, 1.0f, 0, "", false);
        producer->setDecodingParams(0, 0);
    }
    ~Session() {
        producer->close();
        if (thread.joinable()) thread.join();
        delete producer;
    }
    void open() {
        thread = std::thread([this] { producer->open(); });
    }
    bool hasState(int state, int code) {
        for (const RecordingHandler::State& s : handler.states())
            if (s.state == state && (code == kAnyCode || s.code == code)) return true;
        return false;
    }
    bool waitState(int state, int code,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return waitFor([&] { return hasState(state, code); }, timeout);
    }
    std::string log() {
        std::string text;
        for (const std::string& piece : handler.logs()) text += piece;
        return text;
    }

    RecordingHandler handler;
    RTSPMediaStreamProducerImpl* producer = nullptr;
    std::thread thread;
};

// The requests the server saw once it has seen atLeast of them (or a
// minute has passed).
std::vector<std::string> methods(const FakeRtspServer& server, size_t atLeast) {
    std::vector<std::string> names;
    for (const FakeRtspServer::Request& r : server.requests(atLeast, std::chrono::seconds(60)))
        names.push_back(r.method());
    return names;
}

bool requested(const FakeRtspServer& server, const std::string& text, size_t atLeast) {
    for (const FakeRtspServer::Request& r : server.requests(atLeast, std::chrono::seconds(60)))
        if (r.text.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(RTSPMediaStreamProducerHelpers, ServerVersionFromToolLine) {
    struct Case {
        const char* sdp;
        int version;
    } cases[] = {
        {"v=0\r\na=tool:Kestrova streamer v3.5.2\r\n", 352},
        {"v=0\r\na=tool:Kestrova streamer v1.0.0\r\n", 100},
        {"v=0\r\na=tool:GStreamer\r\n", 0},
        {"v=0\r\na=tool:Kestrova streamer\r\n", 0},
        {"v=0\r\na=tool:Kestrova streamer v3.5\r\n", 0},
        {"v=0\r\na=tool:Kestrova streamer v2147483647.9.9\r\n", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RTSPMediaStreamProducerImpl::serverVersionFromSdp(c.sdp), c.version)
            << (c.sdp ? c.sdp : "(null)");
}

TEST(RTSPMediaStreamProducerHelpers, ParameterSetsJoinedWithStartCodes) {
    // "Z0IACpZTBYmI" and "aMljiA==": an SPS and a PPS without start codes.
    std::vector<uint8_t> joined =
        RTSPMediaStreamProducerImpl::joinParameterSets("Z0IACpZTBYmI,aMljiA==");
    std::vector<uint8_t> expected = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0a, 0x96, 0x53, 0x05,
                                     0x89, 0x88, 0, 0, 0, 1, 0x68, 0xc9, 0x63, 0x88};
    EXPECT_EQ(joined, expected);
    // A set that already carries a start code gets no second one.
    std::vector<uint8_t> withCode = RTSPMediaStreamProducerImpl::joinParameterSets("AAAAAWdC");
    EXPECT_EQ(withCode, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42}));
    for (const char* bad : {"", ",", "Z0IACpZTBYmI,", "Z0IACpZTBYmI,,aMljiA=="})
        EXPECT_TRUE(RTSPMediaStreamProducerImpl::joinParameterSets(bad).empty()) << bad;
    EXPECT_TRUE(RTSPMediaStreamProducerImpl::joinParameterSets(nullptr).empty());
}

TEST(RTSPMediaStreamProducerHelpers, SpeedUsesPointAndLeavesLocale) {
    std::string before = setlocale(LC_NUMERIC, nullptr);
    char text[20];
    ASSERT_TRUE(RTSPMediaStreamProducerImpl::formatSpeed(0.5f, text, sizeof(text)));
    EXPECT_STREQ(text, "0.500000");
    ASSERT_TRUE(RTSPMediaStreamProducerImpl::formatSpeed(2.0f, text, sizeof(text)));
    EXPECT_STREQ(text, "2.000000");
    EXPECT_FALSE(RTSPMediaStreamProducerImpl::formatSpeed(1e30f, text, sizeof(text)));
    EXPECT_EQ(before, setlocale(LC_NUMERIC, nullptr));
}

TEST(RTSPMediaStreamProducerFake, OpensOnlyMediaSubsessionsAndReadsToolLine) {
    FakeRtspServer server(sessionScript(sdp(kToolLine, true), {}));
    Session session(server.url(), false);
    session.producer->play();  // before OPENED: ignored
    session.open();
    ASSERT_TRUE(session.waitState(::OPENED, kAnyCode));
    EXPECT_EQ(session.producer->serverVersion(), 352);
    // No PLAY until the host asks, and only one SETUP (no application track).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(methods(server, 2), (std::vector<std::string>{"DESCRIBE", "SETUP"}));
    EXPECT_NE(session.log().find("Setup \"video/H264\"subsession (client ports "),
              std::string::npos);
    session.producer->play();
    EXPECT_EQ(methods(server, 3), (std::vector<std::string>{"DESCRIBE", "SETUP", "PLAY"}));
    // A second play resumes a live stream: reported, no second PLAY.
    ASSERT_TRUE(waitFor([&] { return session.log().find("Entering into loop") != std::string::npos; }));
    session.producer->play();
    EXPECT_TRUE(session.waitState(::PLAY_FROM_SERVER, kAnyCode));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(RTSPMediaStreamProducerFake, NoToolLineLeavesServerVersionZero) {
    FakeRtspServer server(sessionScript(sdp("", false), {}));
    Session session(server.url());
    session.open();
    ASSERT_TRUE(session.waitState(::OPENED, kAnyCode));
    EXPECT_EQ(session.producer->serverVersion(), 0);
}

TEST(RTSPMediaStreamProducerFake, FailedDescribeStopsWithMaskedUrl) {
    Json::Value actions(Json::arrayValue);
    actions.append(expect("DESCRIBE"));
    actions.append(respond("404 Not Found", {}));
    Json::Value script;
    script["connections"].append(actions);
    FakeRtspServer server(Json::writeString(Json::StreamWriterBuilder(), script));
    std::string url = "rtsp://admin:secret@127.0.0.1:" + std::to_string(server.port()) + "/x";
    Session session(url);
    session.open();
    ASSERT_TRUE(session.waitState(::STOPPED, 10100));
    session.thread.join();
    std::string log = session.log();
    EXPECT_NE(log.find("Failed to get a SDP description from URL \""), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(RTSPMediaStreamProducerFake, AppNoticesReportIdleAndKeepSession) {
    FakeRtspServer server(sessionScript(
        sdp("", false), {rtcp({"sr", "app:EOS"}), sleepMs(100), rtcp({"sr", "app:EOA"}),
                         sleepMs(100), rtcp({"sr", "app:XYZ"}), rtcp({"sr", "app:MFC"})}));
    Session session(server.url());
    session.open();
    ASSERT_TRUE(session.waitState(::IDLE, 10002));
    std::vector<int> codes;
    for (const RecordingHandler::State& s : session.handler.states())
        if (s.state == ::IDLE) codes.push_back(s.code);
    EXPECT_EQ(codes, (std::vector<int>{10001, 10005, 10002}));
    std::string log = session.log();
    for (const char* text : {"End of stream\n", "End of archive\n", "Media format changed\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_FALSE(session.hasState(::STOPPED, kAnyCode));
    EXPECT_TRUE(session.thread.joinable());
}

TEST(RTSPMediaStreamProducerFake, ByeOnOnlySubsessionReportsIdleThenStopped) {
    FakeRtspServer server(sessionScript(sdp("", false), {rtcp({"sr", "bye"})}));
    Session session(server.url());
    session.open();
    ASSERT_TRUE(session.waitState(::STOPPED, kAnyCode));
    session.thread.join();  // the session ended by itself
    std::vector<int> states = session.handler.stateValues();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], ::IDLE);
    EXPECT_EQ(states.back(), ::STOPPED);
    EXPECT_NE(session.log().find("Received RTCP \"BYE\" on \"video/H264\" subsession (after "),
              std::string::npos);
}

TEST(RTSPMediaStreamProducerFake, RtcpSilenceReportsIdleOrStopsMulticast) {
    FakeRtspServer unicastServer(sessionScript(sdp("", false), {}));
    FakeRtspServer multicastServer(sessionScript(sdp("", false), {}));
    Session unicast(unicastServer.url("/live"));
    Session multicast(multicastServer.url("/live?mcast=1"));
    unicast.open();
    multicast.open();
    ASSERT_TRUE(multicast.waitState(::OPENED, kAnyCode));
    ASSERT_TRUE(waitFor([&] { return multicast.log().find("Entering into loop") != std::string::npos; }));
    multicast.producer->pause();  // IDLE before the watchdog runs out
    ASSERT_TRUE(multicast.waitState(::IDLE, kAnyCode));
    // Ten seconds of silence after PLAY, with a margin.
    ASSERT_TRUE(unicast.waitState(::IDLE, 10000));
    ASSERT_TRUE(multicast.waitState(::STOPPED, 10000));
    EXPECT_NE(unicast.log().find("RTCP Timeout after 10 secs.\n"), std::string::npos);
    bool piecesApart = false;
    std::vector<std::string> logs = unicast.handler.logs();
    for (size_t i = 0; i + 2 < logs.size(); ++i)
        if (logs[i] == "RTCP Timeout after " && logs[i + 1] == "10" && logs[i + 2] == " secs.\n")
            piecesApart = true;
    EXPECT_TRUE(piecesApart);
    EXPECT_FALSE(unicast.hasState(::STOPPED, 10000));
    multicast.thread.join();  // STOPPED ended that session
}

TEST(RTSPMediaStreamProducerFake, ArchiveSendsPauseSpeedJumpStepAndResume) {
    FakeRtspServer server(sessionScript(sdp("", false), {}));
    Session session(server.url("/archive?start=1700000000"));
    session.open();
    ASSERT_TRUE(waitFor([&] { return session.log().find("Entering into loop") != std::string::npos; }));
    EXPECT_TRUE(session.producer->isArchive());
    session.producer->pause();
    session.producer->pause();  // already sent: no second PAUSE
    EXPECT_TRUE(session.waitState(::IDLE, kAnyCode));
    // Refused speeds reach neither the controller nor the server.
    session.producer->setPlaybackSpeed(0.0f);
    session.producer->setPlaybackSpeed(-1.0f);
    EXPECT_EQ(session.producer->controller()->speed(), 1.0f);
    session.producer->setPlaybackSpeed(2.0f);
    session.producer->jumpToTimestamp(1700000100, false);
    session.producer->setStepMode(true);
    session.producer->play();  // resumes: PLAY from this thread
    EXPECT_TRUE(requested(server, "stepMode: 1", 8));
    // The step request goes out from the loop thread, so its place may vary.
    std::vector<std::string> got = methods(server, 8);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"DESCRIBE", "PAUSE", "PLAY", "PLAY", "SETUP",
                                             "SET_PARAMETER", "SET_PARAMETER", "SET_PARAMETER"}));
    EXPECT_TRUE(requested(server, "videoSpeed: 2.000000", 8));
    EXPECT_FALSE(requested(server, "videoSpeed: 0.000000", 8));
    EXPECT_FALSE(requested(server, "videoSpeed: -1.000000", 8));
    EXPECT_TRUE(requested(server, "jump2timestamp: 1700000100", 8));
}

TEST(RTSPMediaStreamProducerFake, LiveSendsNoArchiveRequests) {
    FakeRtspServer server(sessionScript(sdp("", false), {}));
    Session session(server.url("/live"));
    session.open();
    ASSERT_TRUE(waitFor([&] { return session.log().find("Entering into loop") != std::string::npos; }));
    session.producer->pause();
    EXPECT_TRUE(session.waitState(::IDLE, kAnyCode));
    session.producer->jumpToTimestamp(1700000100, false);
    session.producer->setStepMode(true);
    EXPECT_TRUE(session.producer->isStepMode());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(methods(server, 3), (std::vector<std::string>{"DESCRIBE", "SETUP", "PLAY"}));
}

TEST(RTSPMediaStreamProducerFake, LoggedDescriptionHidesCredentials) {
    FakeRtspServer server(
        sessionScript(sdp("a=x-source:rtsp://admin:secret@127.0.0.1/cam\r\n", false), {}));
    Session session(server.url());
    session.open();
    ASSERT_TRUE(session.waitState(::OPENED, kAnyCode));
    std::string log = session.log();
    size_t described = log.find("Got SDP description: ");
    ASSERT_NE(described, std::string::npos);
    EXPECT_NE(log.find("rtsp://admin:****@127.0.0.1/cam", described), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// A consumer is registered (and reported to the host) before the session is
// fully set up: a step-mode change made then still reaches the server.
TEST(RTSPMediaStreamProducerFake, StepModeSetWhileTheStreamIsAnnouncedReachesTheServer) {
    FakeRtspServer server(sessionScript(sdp("", false), {}));
    Session session(server.url("/archive?start=1700000000"), false);
    session.handler.newStreamHook = [&session] { session.producer->setStepMode(true); };
    session.open();
    ASSERT_TRUE(session.waitState(::OPENED, kAnyCode));
    EXPECT_TRUE(session.producer->isStepMode());
    EXPECT_TRUE(requested(server, "stepMode: 1", 3));
}

namespace {

// A figure of this process from /proc/self/status ("Threads", "VmRSS" in kB).
long processStatus(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

}  // namespace

// A description with 100 media sections: one video and one audio subsession
// are set up and decoded, the others are named in the log (the first few)
// and left alone, so threads and memory stay those of one stream.
TEST(RTSPMediaStreamProducerFake, ManyMediaSectionsSetUpOneVideoAndOneAudio) {
    std::string description = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=many\r\nt=0 0\r\na=control:*\r\n";
    for (int i = 0; i < 50; ++i) {
        description += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v" + std::to_string(i) + "\r\n";
        description += "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:a" + std::to_string(i) + "\r\n";
    }
    Json::Value actions(Json::arrayValue);
    actions.append(expect("DESCRIBE"));
    actions.append(respond("200 OK", {"Content-Type: application/sdp"}, description));
    actions.append(expect("SETUP"));
    actions.append(respond("200 OK", {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 4B53A1"}));
    actions.append(expect("SETUP"));
    actions.append(respond("200 OK", {"Transport: RTP/AVP/TCP;unicast;interleaved=2-3", "Session: 4B53A1"}));
    actions.append(expect("PLAY"));
    actions.append(respond("200 OK", {"Session: 4B53A1"}));
    Json::Value script;
    script["connections"].append(actions);
    FakeRtspServer server(Json::writeString(Json::StreamWriterBuilder(), script));

    const long threadsBefore = processStatus("Threads");
    const long rssBefore = processStatus("VmRSS");
    Session session(server.url());
    session.producer->setDecodingParams(2, KS_PLAYER_PIXEL_FORMAT_YUV420P);
    session.open();
    ASSERT_TRUE(session.waitState(::OPENED, kAnyCode));
    ASSERT_TRUE(waitFor([&] { return session.log().find("Entering into loop") != std::string::npos; }));
    // One decoder's threads and the session's own, not one decoder per section.
    EXPECT_LE(processStatus("Threads") - threadsBefore, 40);
    EXPECT_LE(processStatus("VmRSS") - rssBefore, 150 * 1024);
    EXPECT_EQ(methods(server, 4), (std::vector<std::string>{"DESCRIBE", "SETUP", "SETUP", "PLAY"}));
    EXPECT_TRUE(requested(server, "/v0 RTSP/1.0", 4));
    EXPECT_TRUE(requested(server, "/a0 RTSP/1.0", 4));
    const std::string log = session.log();
    EXPECT_NE(log.find("Leaving the \"video/H264\" subsession alone"), std::string::npos);
    EXPECT_NE(log.find("Leaving the \"audio/PCMU\" subsession alone"), std::string::npos);
    EXPECT_NE(log.find("Left 90 more subsessions alone"), std::string::npos);
}
