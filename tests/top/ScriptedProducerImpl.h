#pragma once
// A producer for tests of the player interface: it plays a scripted stream
// from threads of its own the way the real producers do (an open thread
// running a loop, a frame thread, a jitter-buffer thread that
// setJitterBufferLen joins, or a play that receives a whole stream on the
// calling thread from a blocking socket) and reports states, frames and
// recording status through the handler. It records what it was built with
// and asked for, and counts control operations that ran at the same time on
// different threads. Installed through ks_player_set_producer_factory.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/producer/MediaStreamProducerImpl.h"
#include "impl/StreamDescription.h"
#include "ks_player_internal.h"

enum class ScriptMode {
    EventLoop,      // open runs until stopped; frames come from a frame thread after play
    BlockingPlay,   // open reports OPENED and returns; play receives the stream itself
    StopsByItself,  // as EventLoop, reports STOPPED after `framesBeforeStop` frames
    FailsToOpen,    // open reports STOPPED with the failure code
};

struct Script {
    ScriptMode mode = ScriptMode::EventLoop;
    int frameIntervalMs = 2;
    int framesBeforeStop = 20;
    // Frames a resume replays on the calling thread.
    int replayFrames = 3;
    // After this many frames (0: never) the stream reports IDLE with the
    // end-of-chunk code and pauses until the next play.
    int endOfChunkAfterFrames = 0;
    // How long deleting the producer takes after its threads have ended.
    int teardownMs = 0;
    // How long building it takes (the player's open waits meanwhile).
    int constructionMs = 0;
    // BlockingPlay: the player is told that a play receives the whole
    // stream, as for http://, so it gives up its locks meanwhile.
    bool playRunsStream = false;
};

// What one producer saw; shared with the test, outlives the producer.
struct ScriptedRecord {
    std::mutex mutex;
    KS_Player_Producer_Args args{};
    int decoderMode = -1;
    int pixelFormat = -1;
    std::string recordingFile;
    bool recordingFileNull = false;
    std::map<std::string, std::string> recordingMetadata;
    std::atomic<int> plays{0};
    std::atomic<int> pauses{0};
    std::atomic<int> closes{0};
    std::atomic<int> directions{0};
    std::atomic<int> lastDirection{0};
    std::atomic<int> stepModes{0};
    std::atomic<int> speeds{0};
    std::atomic<int> jitterChanges{0};
    std::atomic<int> moves{0};
    std::atomic<int> recordingStarts{0};  // recordings that started
    std::atomic<bool> opened{false};
    std::atomic<bool> deleted{false};
};

class ScriptedProducerImpl : public kestrova::media::MediaStreamProducerImpl {
public:
    ScriptedProducerImpl(const KS_Player_Producer_Args& args, const Script& script,
                         std::shared_ptr<ScriptedRecord> record);
    ~ScriptedProducerImpl() override;

    void open() override;
    void play() override;
    void pause() override;
    void stop() override;
    void close() override;
    void setDirection(int direction) override;
    void setStepMode(bool on) override;
    void setPlaybackSpeed(float speed) override;
    void setJitterBufferLen(unsigned milliseconds) override;
    void jumpToTimestamp(time_t target, bool lookInCacheFirst) override;
    void moveToTs(time_t target) override;
    void setDecodingParams(int decoderMode, int pixelFormat) override;
    void notifyState(int state, int resultCode) override;
    bool isArchive() override { return false; }
    bool playRunsStream() const override {
        return script_.mode == ScriptMode::BlockingPlay && script_.playRunsStream;
    }
    bool isStepMode() override { return stepMode_; }
    bool startRecording(const char* fileName,
                        const std::map<std::string, std::string>& metadata) override;
    bool endRecording(bool abort) override;

    // Control operations of different threads that ran at once, over all
    // producers; and producers alive now.
    static int overlaps();
    static int alive();

private:
    class Probe;
    struct ProbeState;

    void runFrames();
    void runJitterBuffer(std::shared_ptr<std::atomic<bool>> stop, int intervalMs);
    void runFeeder(int fd);
    void deliverFrame();
    void report(int state, int code);
    void reportRecording(int status);
    bool stopped() const { return stop_.load(); }

    Script script_;
    std::shared_ptr<ScriptedRecord> record_;
    std::unique_ptr<ProbeState> probe_;
    kestrova::media::StreamDescription stream_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> stepMode_{false};
    std::atomic<bool> resumeDue_{false};
    std::atomic<int> state_{0};
    std::atomic<int> frames_{0};
    std::atomic<bool> recording_{false};
    std::atomic<bool> endedDue_{false};
    std::mutex mutex_;  // threads and the socket
    std::condition_variable wake_;
    std::thread frameThread_;
    std::thread jitterThread_;
    std::shared_ptr<std::atomic<bool>> jitterStop_;  // of jitterThread_
    std::vector<std::thread> retired_;  // stopped from their own callbacks
    int socket_ = -1;  // read side of the blocking play
    std::thread::id openThread_;
};

// Installs a factory that builds ScriptedProducerImpl with `script` for
// every URL that contains "scripted:" and nothing for the others, and
// appends each producer's record to `records`. Removes it again when
// destroyed.
class ScriptedFactory {
public:
    ScriptedFactory();
    ~ScriptedFactory();
    ScriptedFactory(const ScriptedFactory&) = delete;
    ScriptedFactory& operator=(const ScriptedFactory&) = delete;

    // The script for URLs that contain `tag` (searched in order of adding);
    // URLs with "scripted:" and no matching tag get the default script.
    void setScript(const std::string& tag, const Script& script);
    std::vector<std::shared_ptr<ScriptedRecord>> records();
    std::shared_ptr<ScriptedRecord> last();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Script>> scripts_;
    std::vector<std::shared_ptr<ScriptedRecord>> records_;
};

// Waits (up to `seconds`) until no scripted producer is alive.
bool waitForScriptedProducersGone(double seconds);
