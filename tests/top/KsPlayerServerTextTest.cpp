// Text from a WebSocket stream server that the JSON reader cannot take, through the player's
// C interface: whether it comes as the answer to "init" or in the middle of the stream, over
// ws:// or wss://, the host hears STOPPED with the failure code and the reason, and the
// process goes on (a second player of the same process opens and plays afterwards).

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ks_player.h"
#include "peers/FakeWsStreamServer.h"
#include "peers/MediaFixtures.h"

using kestrova::peers::FakeWsStreamServer;
using kestrova::peers::TestCertificates;
using namespace std::chrono_literals;

namespace {

struct StateChange {
    int state;
    int code;
    std::string message;
};

struct Player {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StateChange> states;
    ks_player_context_t* ctx = nullptr;

    Player() {
        ks_player_config_t config = {};
        config.client_data = this;
        ctx = ks_player_create(&config);
        ks_player_callbacks_t table = {};
        table.on_state_changed = onState;
        ks_player_set_callbacks(ctx, &table);
    }
    ~Player() { ks_player_destroy(ctx); }

    // The first report of `state`, waited for up to a minute (a busy machine).
    bool waitFor(int state, StateChange* seen) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const StateChange& s : states) {
                if (s.state != state) continue;
                *seen = s;
                return true;
            }
            return false;
        });
    }
    std::string history() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const StateChange& s : states)
            text += std::string(ks_player_state_name(s.state)) + "(" + std::to_string(s.code) +
                    ", \"" + s.message + "\") ";
        return text;
    }

    static void onState(int state, const ks_player_result_t* result, void* clientData) {
        Player* player = static_cast<Player*>(clientData);
        {
            std::lock_guard<std::mutex> lock(player->mutex);
            player->states.push_back({state, result->code, result->message});
        }
        player->changed.notify_all();
        if (state == OPENED) ks_player_play(player->ctx);
    }
};

Json::Value action(const char* name, const Json::Value& value) {
    Json::Value a;
    a[name] = value;
    return a;
}

std::string script(const std::vector<Json::Value>& actions) {
    Json::Value s;
    s["media"]["file"] = kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264AacMov);
    s["media"]["video"] = "h264";
    s["media"]["audio"] = false;
    Json::Value list(Json::arrayValue);
    for (const Json::Value& a : actions) list.append(a);
    s["connections"].append(list);
    return Json::writeString(Json::StreamWriterBuilder(), s);
}

// {"a": then depth brackets opened and closed: past the reader's depth limit at 1000.
std::string nested(int depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(KsPlayerServerText, TextTheReaderThrowsOnStopsThePlayerWithTheReason) {
    Json::Value frames;
    frames["frames"] = 5;
    struct Case {
        const char* name;
        std::vector<Json::Value> actions;
        bool played;  // PLAY_FROM_SERVER comes before the text
    };
    const Case cases[] = {
        {"answer to init", {action("expect", "init"), action("text", nested(1000))}, false},
        {"while playing",
         {action("expect", "init"), action("answer", Json::Value(Json::objectValue)),
          action("expect", "play"), action("stream", frames), action("text", nested(1000))},
         true},
        {"unclosed while playing",
         {action("expect", "init"), action("answer", Json::Value(Json::objectValue)),
          action("expect", "play"), action("stream", frames),
          action("text", "{\"metadata\":" + std::string(4000, '['))},
         true},
    };
    TestCertificates certificates;
    certificates.server("server", "IP:127.0.0.1,DNS:127.0.0.1");
    setenv("SSL_CERT_FILE", certificates.pem("ca").c_str(), 1);
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over wss://" : " over ws://"));
            FakeWsStreamServer server(script(c.actions), tls ? certificates.pem("server") : "",
                                      tls ? certificates.key("server") : "");
            Player player;
            ASSERT_NE(player.ctx, nullptr);
            ASSERT_TRUE(ks_player_open(player.ctx, server.url("objid=1&streamnum=0").c_str(), 0.0f,
                                       nullptr));
            StateChange stopped;
            ASSERT_TRUE(player.waitFor(STOPPED, &stopped)) << player.history();
            EXPECT_EQ(stopped.code, KS_RESULT_FAILURE);
            EXPECT_EQ(stopped.message.rfind("Text message is not JSON: ", 0), 0u) << stopped.message;
            EXPECT_NE(stopped.message.find("stackLimit"), std::string::npos) << stopped.message;
            std::unique_lock<std::mutex> lock(player.mutex);
            bool played = false;
            for (const StateChange& s : player.states) played = played || s.state == PLAY_FROM_SERVER;
            EXPECT_EQ(played, c.played);
        }
    }
    // The process is whole: a player of a sound server plays.
    FakeWsStreamServer server(script({action("expect", "init"),
                                      action("answer", Json::Value(Json::objectValue)),
                                      action("expect", "play"), action("stream", frames)}));
    Player player;
    ASSERT_TRUE(
        ks_player_open(player.ctx, server.url("objid=1&streamnum=0").c_str(), 0.0f, nullptr));
    StateChange playing;
    EXPECT_TRUE(player.waitFor(PLAY_FROM_SERVER, &playing)) << player.history();
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
