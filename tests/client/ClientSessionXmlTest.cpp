// The older XML interface: answers fetched from the fake XML server with the
// session cookie and parsed into the session state, one table of answers in
// a row on one state (values accumulate unless cleared).

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/ClientSessionState.h"
#include "client/ClientSessionXml.h"
#include "impl/net/NetUtils.h"
#include "peers/FakeManagementServer.h"
#include "peers/FakeXmlServer.h"

using kestrova::client::ClientSessionState;
using kestrova::client::OperationResult;
using kestrova::peers::FakeXmlServer;

namespace {

// One row of the table: the answer the server gives, and what the result and the state must hold
// once it is read. The last two arguments default to a plain 200 without a cookie, so a row names
// them when it departs from that.
struct Step {
    Step(std::string name, std::string body, bool clear, int code, std::string message,
         std::function<void(ClientSessionState&)> check, int status = 200,
         std::string setCookie = "")
        : name(std::move(name)), body(std::move(body)), clear(clear), code(code),
          message(std::move(message)), check(std::move(check)), status(status),
          setCookie(std::move(setCookie)) {}
    std::string name;
    std::string body;
    bool clear;
    int code;
    std::string message;  // a prefix when code is not 0
    // May be nullptr, which the loop skips. It sees the state as left by this step and the earlier
    // ones, not a fresh one.
    std::function<void(ClientSessionState&)> check;
    int status;
    std::string setCookie;
};

// Turns the table into the JSON script of the fake server. The array keeps the order of the steps,
// so request i is checked against row i.
std::string answers(const std::vector<Step>& steps) {
    Json::Value root;
    for (const auto& step : steps) {
        Json::Value a;
        a["status"] = step.status;
        a["body"] = step.body;
        // Left out when empty, so in this table the first answer alone sets a cookie and the later
        // requests show whether it is kept.
        if (!step.setCookie.empty()) a["set_cookie"] = step.setCookie;
        root["answers"].append(a);
    }
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

}  // namespace

TEST(ClientSessionXmlTest, AnswersFillTheSessionStateInOrder) {
    // Longer than the 127 characters kept of a role description, so the cut shows in the roles
    // step.
    const std::string longName(200, 'n');
    const std::vector<Step> steps = {
        {"ok with clear", "<RESULT STATUS=\"OK\"/>", true, 0, "",
         [](ClientSessionState& s) {
             EXPECT_EQ(s.sessionCookie, "c1");
             // STATUS is the single attribute of the answer, hence one value.
             EXPECT_EQ(s.xmlValues.size(), 1u);
         },
         200, "c1"},
        // An earlier "OK" does not hide a failure.
        {"failure after ok", "<RESULT STATUS=\"FAILED\" MESSAGE=\"bad\"/>", false, 10100, "bad",
         nullptr},
        {"no status", "<ANSWER/>", false, 10100, "",
         [](ClientSessionState& s) { EXPECT_EQ(s.xmlValues.at("STATUS"), ""); }},
        {"param key", "<A><STATUS VALUE=\"OK\"/><PARAM NAME=\"ENCRYPTIONKEY\" VALUE=\"xyz\"/>"
                      "<PARAM NAME=\"ENCRYPTIONKEY\" VALUE=\"later\"/></A>",
         false, 0, "",
         [](ClientSessionState& s) { EXPECT_EQ(s.xmlValues.at("ENCRYPTIONKEY"), "xyz"); }},
        {"roles of the user", "<A><STATUS VALUE=\"OK\"/><USER ID=\"u7\" NAME=\"alice\"/>"
                              "<ROLE ID=\"r1\" NAME=\"Day%20shift\" DESCR=\"" + longName + "\"/>"
                              "<USER_REF ID=\"u7\"/>"
                              "<ROLE ID=\"r2\" NAME=\"Night\" DESCR=\"x\"/><USER_REF ID=\"u8\"/></A>",
         false, 0, "",
         [&](ClientSessionState& s) {
             EXPECT_EQ(s.userId, "u7");
             // A role counts when the USER_REF after it names the user: r1 is followed by u7 and
             // kept, r2 by u8 and dropped.
             ASSERT_EQ(s.roles.size(), 1u);
             // Names arrive percent-encoded and are stored decoded: "Day%20shift" becomes "Day
             // shift".
             EXPECT_EQ(s.roles.at("r1").name, "Day shift");
             EXPECT_EQ(s.roles.at("r1").description, longName.substr(0, 127));
         }},
        {"sets of the role", "<A><STATUS VALUE=\"OK\"/><SET ID=\"s1\" NAME=\"Lobby%2FEast\"/>"
                             "<ROLE_REF ID=\"r1\" PERM=\"LV\"/>"
                             "<RES_REF ID=\"o1\" X=\"1\" KIND=\"C\"/><RES_REF ID=\"o2\" X=\"1\" KIND=\"B\"/>"
                             "<RES_REF ID=\"o3\" X=\"1\" KIND=\"A\"/>"
                             "<SET ID=\"s2\" NAME=\"Yard\"/><ROLE_REF ID=\"r1\" PERM=\"V\"/>"
                             "<RES_REF ID=\"o4\" X=\"1\" KIND=\"C\"/></A>",
         false, 0, "",
         [](ClientSessionState& s) {
             // Both sets refer to role r1, but s2 carries PERM "V" where s1 has "LV". It is left
             // out together with its object o4.
             ASSERT_EQ(s.sets.size(), 1u);
             EXPECT_EQ(s.sets.at("s1").name, "Lobby/East");
             // The kind decides which objects enter the set: o1 (C) and o3 (A) do, o2 (B) does
             // not.
             EXPECT_EQ(s.sets.at("s1").objects, (std::set<std::string>{"o1", "o3"}));
         }},
        {"nodes, info, resources",
         "<A><STATUS VALUE=\"OK\"/>"
         "<NODE ID=\"n1\" B=\"\" C=\"\" D=\"\" E=\"\" F=\"\" ADDR=\"127.0.0.1\"/>"
         "<NODE ID=\"n2\" B=\"\" C=\"\" D=\"\" E=\"\" F=\"\" ADDR=\"10.1.2.3\"/>"
         "<NODE ID=\"n3\" B=\"\" C=\"\" D=\"\" E=\"\" F=\"\"/>"
         "<NODE ID=\"n1\" B=\"\" C=\"\" D=\"\" E=\"\" F=\"\" ADDR=\"10.9.9.9\"/>"
         "<INFO VERSION=\"5.2\" BUILD=\"77\"/><RESOURCE ID=\"42\" NAME=\"cam-a\"/></A>",
         false, 0, "",
         [](ClientSessionState& s) {
             // Four NODE elements give two entries. The loopback address of n1 is stored as
             // "localhost", n3 has no ADDR and is skipped, and the second n1 does not replace the
             // first.
             EXPECT_EQ(s.nodes, (std::map<std::string, std::string>{{"n1", "localhost"},
                                                                    {"n2", "10.1.2.3"}}));
             EXPECT_EQ(s.xmlValues.at("VERSION"), "5.2");
             EXPECT_EQ(s.xmlValues.at("BUILD"), "77");
             // A RESOURCE is stored with its name as the key and its ID as the value, in the same
             // map as the INFO attributes.
             EXPECT_EQ(s.xmlValues.at("cam-a"), "42");
         }},
        {"no or short attributes",
         "<A><STATUS VALUE=\"OK\"/><ROLE/><ROLE ID=\"r9\" NAME=\"x\"/><SET ID=\"s9\"/><USER_REF/>"
         "<ROLE_REF/><RES_REF ID=\"o9\"/><NODE/><RESOURCE/><USER/></A>",
         false, 0, "",
         [](ClientSessionState& s) {
             // The sizes are those left by the earlier steps. Role r9 lacks DESCR and set s9 lacks
             // NAME, so neither is added, and the empty elements add nothing and do not fail the
             // answer.
             EXPECT_EQ(s.roles.size(), 1u);
             EXPECT_EQ(s.sets.size(), 1u);
             EXPECT_EQ(s.nodes.size(), 2u);
             EXPECT_EQ(s.xmlValues.count("s9"), 0u);
         }},
        {"parse error", "<A><STATUS VALUE=\"OK\"/>", false, 10100, "XML parse failed. Error: ",
         nullptr},
        {"clear empties the values", "<RESULT STATUS=\"OK\"/>", true, 0, "",
         [](ClientSessionState& s) {
             // Without the clear, VERSION, BUILD, cam-a and the other values gathered so far would
             // still be counted here.
             EXPECT_EQ(s.xmlValues.size(), 1u);
             EXPECT_EQ(s.roles.size(), 1u);  // catalogues are not touched
         }},
        {"server refusal", "", false, 10100, "Request failed. Server response: HTTP/1.0 404",
         nullptr, 404},
    };
    FakeXmlServer server(answers(steps));
    ClientSessionState state;
    state.host = "localhost";
    state.port = server.port();
    // User and role match the table: USER has the name alice, and the ROLE_REF elements point to
    // r1. Changing them here means changing the answers too.
    state.user = "alice";
    state.role = "r1";
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // Values no step expects, so a request that returns without setting the result fails the
        // comparisons below.
        OperationResult result{-7, "untouched"};
        state.xmlRequest(result, "/xml/" + std::to_string(i), step.clear);
        EXPECT_EQ(result.code, step.code) << step.name << ": " << result.message;
        if (step.code == 0)
            EXPECT_EQ(result.message, "") << step.name;
        else
            EXPECT_EQ(result.message.rfind(step.message, 0), 0u) << step.name << ": " << result.message;
        if (step.check) step.check(state);
    }
    auto requests = server.requests();
    // One request per step, failed ones included, so nothing is retried. The assertion also guards
    // the indexing below.
    ASSERT_EQ(requests.size(), steps.size());
    EXPECT_EQ(requests[0].target, "/xml/0");
    EXPECT_EQ(requests[0].cookie, "");
    // The cookie from the first answer goes out with each later request. It survives failed
    // answers and the clearing step, whose successor, the refused request, still sends c1.
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].cookie, "PHPSESSID=c1; path=/");
}

TEST(ClientSessionXmlTest, MessageIsCutAndParserErrorsStayQuiet) {
    ClientSessionState state;
    const std::string longMessage(2000, 'm');
    auto result = parseXmlAnswer(state, "<RESULT STATUS=\"NO\" MESSAGE=\"" + longMessage + "\"/>", true);
    EXPECT_EQ(result.code, 10100);
    // 2000 characters go in and 1023 come out, with no mark where the text was cut.
    EXPECT_EQ(result.message, longMessage.substr(0, 1023));

    // The broken text must be reported through the result alone. The capture has to be ended by
    // GetCapturedStderr before another can start.
    testing::internal::CaptureStderr();
    result = parseXmlAnswer(state, "<<<not xml", true);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.code, 10100);
    EXPECT_EQ(result.message.rfind("XML parse failed. Error: ", 0), 0u);
    EXPECT_EQ(printed, "");
}

// The XML interface reads its answers through httpGet, which keeps no body past the cap: a
// server that streams without end fails the request instead of filling the memory.
TEST(ClientSessionXmlTest, AnAnswerPastTheCapFailsTheRequest) {
    kestrova::peers::FakeManagementServer server;
    std::string error;
    // The stream is 80 MiB against a cap of 64 MiB, so the limit is passed well before the server
    // is done.
    ASSERT_TRUE(server.start(R"({"routes": [{"path": "/huge", "mode": "stream", "stream_bytes": 83886080}]})",
                             &error))
        << error;
    OperationResult result;
    std::string cookie;
    // Filled beforehand to show that a failed request empties the caller's body instead of leaving
    // old text or a partial answer in it.
    std::string body = "earlier";
    kestrova::media::httpGet(result, "127.0.0.1", server.port(), "/huge", nullptr, &cookie, &body);
    EXPECT_EQ(result.code, 10100);
    EXPECT_NE(result.message.find("the answer is larger than 67108864 bytes"), std::string::npos) << result.message;
    EXPECT_TRUE(body.empty());
}
