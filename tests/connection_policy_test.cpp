#include "sources/connection_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sources::ending;
using sources::steady;

const std::string engine = "engine.local:8000";
const std::string closed_at_once =
    "The packet engine at engine.local:8000 closed the connection at once, before sending anything (it may serve "
    "no more clients); trying again every 5 seconds";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A fake clock: the policy is only ever told the time.
const steady::time_point t0{};

TEST(ConnectionPolicy, AReconnectionIsAnnouncedOnceItDeliversAMessageOrLasts) {
    sources::connection_policy policy(engine);
    policy.connected("Connected to 10.0.0.1:8000", t0);
    const auto partial = bytes_of("half a header");
    EXPECT_EQ(policy.received(partial, 0), std::nullopt) << "a part of a message proves nothing";
    EXPECT_EQ(policy.received(partial, 1), "Connected to 10.0.0.1:8000");
    EXPECT_EQ(policy.received(partial, 1), std::nullopt) << "said once";

    policy.connected("Connected to 10.0.0.1:8000", t0);
    ASSERT_EQ(policy.settles_at(), t0 + 3s);
    EXPECT_EQ(policy.time_passed(t0 + 2999ms), std::nullopt);
    EXPECT_EQ(policy.time_passed(t0 + 3s), "Connected to 10.0.0.1:8000") << "an idle engine proves itself by lasting";
    EXPECT_EQ(policy.settles_at(), std::nullopt);
    EXPECT_EQ(policy.lost(ending::closed, {}, t0 + 60s), "Connection to the packet engine lost: closed by the engine");
}

TEST(ConnectionPolicy, FailedAttemptsAreSaidOnceForEachNewReason) {
    struct step {
        std::function<std::optional<std::string>(sources::connection_policy&)> event;
        std::optional<std::string> said;
    };
    const std::string refused =
        "Cannot reach the packet engine at engine.local:8000: Connection refused; trying again every 5 seconds";
    const step steps[] = {
        {[](auto& p) { return p.attempt_failed("Connection refused"); }, refused},
        {[](auto& p) { return p.attempt_failed("Connection refused"); }, std::nullopt},
        {[](auto& p) {
             p.connected("Connected to 10.0.0.1:8000", t0);
             return p.lost(ending::closed, {}, t0 + 1s);
         },
         closed_at_once},
        {[](auto& p) {
             p.connected("Connected to 10.0.0.1:8000", t0);
             return p.lost(ending::failed, "Connection reset by peer", t0 + 2s);
         },
         std::nullopt},
        {[](auto& p) { return p.attempt_failed("Connection refused"); }, refused},
        {[](auto& p) {
             p.connected("Connected to 10.0.0.1:8000", t0);
             const auto message = bytes_of("whole");
             static_cast<void>(p.received(message, 1));
             return p.lost(ending::closed, {}, t0 + 1s);
         },
         "Connection to the packet engine lost: closed by the engine"},
        {[](auto& p) { return p.attempt_failed("Connection refused"); }, refused},
    };
    sources::connection_policy policy(engine);
    int i = 0;
    for (const auto& s : steps) EXPECT_EQ(s.event(policy), s.said) << "step " << i++;
}

// Something that answers but speaks another protocol (an SSH server) is a failed
// attempt like any other: one line naming what it sent, then quiet.
TEST(ConnectionPolicy, APeerThatSpeaksSomethingElseIsSaidOnce) {
    sources::connection_policy policy(engine);
    const auto banner = bytes_of("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
    const std::string expected =
        "What the peer at engine.local:8000 sent looks like no packet engine (it began \"SSH-2.0-OpenSSH_9.2p1 De\"); "
        "trying again every 5 seconds";
    for (int attempt = 0; attempt < 3; ++attempt) {
        policy.connected(attempt == 0 ? "" : "Connected to 10.0.0.1:8000", t0);
        EXPECT_EQ(policy.received(banner, 0), std::nullopt);
        EXPECT_EQ(policy.settles_at(), std::nullopt) << "a stranger does not prove itself by lasting";
        EXPECT_EQ(policy.time_passed(t0 + 10s), std::nullopt);
        const auto line = policy.lost(ending::garbled, "impossible length", t0 + 10s);
        EXPECT_EQ(line, attempt == 0 ? std::optional(expected) : std::nullopt) << attempt;
    }
    // A garbled stream from a proven engine keeps its own words.
    policy.connected("Connected to 10.0.0.1:8000", t0);
    static_cast<void>(policy.received(banner, 2));
    EXPECT_EQ(policy.lost(ending::garbled, "impossible length", t0 + 1s), "impossible length");
}

// A KISS server on an AGWPE connection sends another frame on each reconnection: the
// line about it is said once, however its first bytes differ, and hints at --kiss.
TEST(ConnectionPolicy, AStrangerWhoseBannerChangesIsStillSaidOnceWithAHint) {
    sources::connection_policy policy(engine, [](std::uint8_t first) {
        return first == 0xC0 ? std::string("this looks like a KISS port: try --kiss") : std::string();
    });
    std::vector<std::optional<std::string>> said;
    for (std::uint8_t n = 0; n < 5; ++n) {
        policy.connected(n == 0 ? "" : "Connected to 10.0.0.1:8000", t0);
        const std::vector<std::uint8_t> frame{0xC0, 0x00, static_cast<std::uint8_t>('A' + n), 0xC0};
        static_cast<void>(policy.received(frame, 0));
        said.push_back(policy.lost(ending::garbled, "impossible length", t0 + 1s));
    }
    ASSERT_TRUE(said[0]);
    EXPECT_TRUE(said[0]->ends_with("\"): this looks like a KISS port: try --kiss; trying again every 5 seconds"))
        << *said[0];
    for (std::size_t n = 1; n < said.size(); ++n) EXPECT_EQ(said[n], std::nullopt) << n;

    // Once a connection proves itself, a later stranger is news again.
    policy.connected("Connected to 10.0.0.1:8000", t0);
    EXPECT_EQ(policy.received(bytes_of("whole"), 1), "Connected to 10.0.0.1:8000");
    static_cast<void>(policy.lost(ending::closed, {}, t0 + 60s));
    policy.connected("Connected to 10.0.0.1:8000", t0);
    static_cast<void>(policy.received(bytes_of("SSH-2.0"), 0));
    EXPECT_NE(policy.lost(ending::garbled, "impossible length", t0 + 1s), std::nullopt);
}

}  // namespace
