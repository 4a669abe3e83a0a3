#include "outputs/influx.hpp"
#include "outputs/journal.hpp"
#include "outputs/share.hpp"
#include "outputs/forward_schedule.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_files.hpp"
#include "support/forwarded_satellites.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::steady;
using platform::http_answer;
using platform::http_failure;

// ---- The schedule

TEST(ShareSchedule, AnswersAreClassedAsSatnogsDbMeansThem) {
    struct row {
        http_failure failure;
        long status;
        outputs::answer_class kind;
    };
    using outputs::answer_class;
    // Rows with a failure carry status 0, as there was no HTTP answer, so the failure has to
    // decide them. A 400 speaks against the one frame, while 301, 403, 404 and 405 speak against
    // the setup; 429 and the 5xx rows are worth another try.
    for (const row& r : std::vector<row>{{http_failure::none, 201, answer_class::accepted},
                                         {http_failure::none, 200, answer_class::accepted},
                                         {http_failure::none, 400, answer_class::refused},
                                         {http_failure::none, 404, answer_class::misconfigured},
                                         {http_failure::none, 405, answer_class::misconfigured},
                                         {http_failure::none, 403, answer_class::misconfigured},
                                         {http_failure::none, 301, answer_class::misconfigured},
                                         {http_failure::none, 429, answer_class::transient},
                                         {http_failure::none, 500, answer_class::transient},
                                         {http_failure::none, 503, answer_class::transient},
                                         {http_failure::resolve, 0, answer_class::transient},
                                         {http_failure::connect, 0, answer_class::transient},
                                         {http_failure::tls, 0, answer_class::transient},
                                         {http_failure::timeout, 0, answer_class::transient},
                                         {http_failure::other, 0, answer_class::transient},
                                         {http_failure::cancelled, 0, answer_class::cancelled}}) {
        EXPECT_EQ(outputs::classify({r.failure, r.status, {}}), r.kind) << r.status;
    }
}

TEST(ShareSchedule, BacksOffFromSecondsToTenMinutesAndPacesAfterSuccess) {
    outputs::forward_schedule schedule;
    const steady::time_point t0{};
    EXPECT_EQ(schedule.after(outputs::answer_class::accepted, t0, 0.5), t0 + 250ms);
    std::vector<steady::duration> waits;
    for (int i = 0; i < 10; ++i) waits.push_back(schedule.after(outputs::answer_class::transient, t0, 0.5) - t0);
    EXPECT_EQ(waits.front(), 5s);
    EXPECT_EQ(waits[1], 10s);
    EXPECT_EQ(waits[2], 20s);
    EXPECT_EQ(waits.back(), 600s);
    EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end()));
    // Jitter spreads a wait over 75 % to 125 %.
    EXPECT_EQ(schedule.after(outputs::answer_class::transient, t0, 0.0) - t0, 450s);
    EXPECT_EQ(schedule.after(outputs::answer_class::transient, t0, 1.0) - t0, 750s);
    // The first answer that is no failure starts the backoff over.
    EXPECT_EQ(schedule.after(outputs::answer_class::refused, t0, 0.5), t0 + 250ms);
    EXPECT_EQ(schedule.failures(), 0U);
    EXPECT_EQ(schedule.after(outputs::answer_class::transient, t0, 0.5), t0 + 5s);
    // A server's Retry-After is honoured up to the longest backoff; a shorter one
    // leaves the backoff as it is.
    outputs::forward_schedule asked;
    EXPECT_EQ(asked.after(outputs::answer_class::transient, t0, 0.5, 3600s), t0 + 600s);
    EXPECT_EQ(asked.after(outputs::answer_class::transient, t0, 0.5, 120s), t0 + 120s);
    EXPECT_EQ(asked.after(outputs::answer_class::transient, t0, 0.5, 1s), t0 + 20s);
    // A wrong URL is tried slowly from the start.
    outputs::forward_schedule wrong;
    EXPECT_EQ(wrong.after(outputs::answer_class::misconfigured, t0, 0.5), t0 + 60s);
}

// ---- The output

// The server, as the sending thread meets it: answers taken from a script (201 when
// it runs out), or held until the request is cancelled.
class fake_server {
public:
    std::deque<http_answer> script;
    bool hang = false;
    // While set, a request waits before it is answered: what the frames' thread does
    // meanwhile cannot meet an answer, however the threads are scheduled.
    std::atomic<bool> held{false};

    outputs::http_poster poster() {
        return [this](const platform::http_request& request, const std::atomic<bool>& cancel) {
            {
                const std::lock_guard lock(mutex_);
                bodies_.push_back(request.body);
            }
            while (held && !cancel) std::this_thread::sleep_for(1ms);
            if (hang) {
                while (!cancel) std::this_thread::sleep_for(1ms);
                return http_answer{http_failure::cancelled, 0, "cancelled"};
            }
            const std::lock_guard lock(mutex_);
            if (script.empty()) return http_answer{http_failure::none, 201, {}};
            auto answer = script.front();
            script.pop_front();
            return answer;
        };
    }
    std::vector<std::string> bodies() {
        const std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::size_t requests() { return bodies().size(); }

private:
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

// The tag is the last byte and the rest is the same in each frame, so a test can tell from a
// request body which frame was sent.
std::vector<std::uint8_t> telemetry_frame(std::uint8_t tag) {
    std::vector<std::uint8_t> frame(70, 0x40);
    frame.back() = tag;
    return frame;
}

// Second 0 is 2026-12-15 10:21:33 UTC, so the frame with tag 1 carries 10:21:34, as the expected
// bodies show.
core::received_time at_second(int second) {
    return core::received_time(1797330093000ms + std::chrono::seconds(second));
}

std::string frame_field(std::uint8_t tag) {
    std::string hex;
    formats::append_upper_hex(hex, telemetry_frame(tag));
    return "frame=" + hex;
}

// A server that hangs or holds its answer needs the sender's own thread, which
// qemu-user cannot run; every other test posts on its own thread, at once, and its
// waits take no real time.
#define NEEDS_SENDER_THREAD()                                                                              \
    do {                                                                                                   \
        if (std::getenv("DECODER_UNDER_QEMU") != nullptr) GTEST_SKIP() << "qemu-user runs no second thread"; \
        threaded = true;                                                                                   \
    } while (false)

class share_test : public ::testing::Test {
protected:
    test_support::temp_dir dir;
    test_support::fake_clock clock;
    bool threaded = false;
    test_support::fake_files files;
    fake_server server;
    steady::time_point now{};
    core::lines said;

    outputs::share_options options() {
        outputs::share_options o;
        o.settings.norad_id = 99123;
        o.settings.callsign = "DL1ABC";
        o.settings.position = {4973145, 895564};
        o.outbox = (dir.path() / "share.outbox").string();
        o.version = "9.9";
        o.sender = {&clock, threaded};
        return o;
    }
    std::unique_ptr<outputs::forwarder> make(outputs::share_options o) {
        auto made = outputs::make_share(files, std::move(o), server.poster());
        made->start(now, said);
        return made;
    }
    void take(outputs::forwarder& share, std::uint8_t tag) {
        const auto frame = telemetry_frame(tag);
        share.take({frame, at_second(tag)}, now, said);
    }
    // Lets time pass as the main loop does, until `requests` were made and answered.
    // A real deadline, not a count of turns: a sleep of 100 us may return at once
    // (Wine), and the sender thread needs real time to answer.
    void run_until(outputs::forwarder& share, std::size_t requests, steady::duration step = 250ms) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            share.retry(now, said);
            if (server.requests() >= requests && !share.in_flight()) return;
            std::this_thread::sleep_for(100us);
            now += step;
        }
        FAIL() << "no " << requests << " requests in time";
    }
    // Waits in real time until the sender thread has made `requests` requests.
    bool requests_made(std::size_t requests) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server.requests() < requests && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return server.requests() >= requests;
    }
    formats::journal_lines::contents outbox() {
        return formats::journal_lines::read(test_support::read_all(options().outbox));
    }
    bool said_with(const std::string& words) {
        return std::any_of(said.begin(), said.end(),
                           [&](const std::string& line) { return line.find(words) != std::string::npos; });
    }
};

TEST_F(share_test, SendsEveryFrameOnceInOrderAndMarksItSent) {
    auto share = make(options());
    for (std::uint8_t tag = 1; tag <= 3; ++tag) take(*share, tag);
    run_until(*share, 3);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 3U);
    // The time's colons are percent-encoded, and the locator fields come from the position in
    // options.
    EXPECT_EQ(bodies[0], "noradID=99123&source=DL1ABC&timestamp=2026-12-15T10%3A21%3A34.000Z&" + frame_field(1) +
                             "&locator=longLat&longitude=8.95564E&latitude=49.73145N&version=decoder-9.9");
    EXPECT_NE(bodies[2].find(frame_field(3)), std::string::npos);
    EXPECT_EQ(share->waiting(), 0U);
    EXPECT_TRUE(outbox().pending.empty());
    share->finish(now, said);
    // A new start finds nothing to send.
    auto again = make(options());
    run_until(*again, 3);
    // Three requests were already made, so run_until stops after one retry unless the new share
    // has put something in flight, which would bring the count to 4.
    EXPECT_EQ(server.requests(), 3U);
}

TEST_F(share_test, AFrameIsOnTheDiskBeforeItIsSent) {
    NEEDS_SENDER_THREAD();
    server.hang = true;
    auto share = make(options());
    take(*share, 1);
    take(*share, 2);
    // The first is in flight and both are in the outbox, neither marked.
    EXPECT_TRUE(requests_made(1));
    EXPECT_EQ(server.requests(), 1U);
    const auto waiting = outbox();
    ASSERT_EQ(waiting.pending.size(), 2U);
    EXPECT_EQ(waiting.pending[1].received, at_second(2));
}

TEST_F(share_test, AnOutageIsSaidOnceAndTheRecoveryWithItsCount) {
    NEEDS_SENDER_THREAD();
    for (int i = 0; i < 4; ++i) server.script.push_back({http_failure::connect, 0, "Connection refused"});
    for (int i = 0; i < 2; ++i) server.script.push_back({http_failure::none, 503, {}});
    auto share = make(options());
    server.held = true;
    for (std::uint8_t tag = 1; tag <= 3; ++tag) take(*share, tag);
    server.held = false;
    run_until(*share, 9, 1s);
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const auto& l) { return l.find("fails") != l.npos; }), 1);
    EXPECT_TRUE(
        said_with("Sharing with https://db.satnogs.org/api/telemetry/ fails (no connection: Connection "
                  "refused); 3 frames wait in"));
    EXPECT_TRUE(said_with("works again: 3 frames sent that waited up to"));
    // Every frame went once it was answered 2xx, in order, whatever came before.
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 9U);
    EXPECT_NE(bodies[6].find(frame_field(1)), std::string::npos);
    EXPECT_NE(bodies[7].find(frame_field(2)), std::string::npos);
    EXPECT_NE(bodies[8].find(frame_field(3)), std::string::npos);
    EXPECT_TRUE(outbox().pending.empty());
}

TEST_F(share_test, BacksOffWhileTheServerFails) {
    server.script.push_back({http_failure::none, 500, {}});
    auto share = make(options());
    take(*share, 1);
    run_until(*share, 1);
    ASSERT_TRUE(share->next_try().has_value());
    // The first wait is 5 s and jitter can cut it to 3.75 s, so 3 s is a bound that holds for any
    // jitter. run_until returned before moving now, so the wait counts from this same time.
    EXPECT_GE(*share->next_try(), now + 3s);
}

TEST_F(share_test, ARefusedFrameIsKeptAsideAndTheOthersGoOn) {
    const http_answer refused{http_failure::none, 400, "{\"frame\": [\"This field may not be blank.\"]}"};
    // Answers go to frames in order: 1 and 3 are refused, 2 is accepted, and 4 gets the default
    // 201 once the script is empty.
    server.script = {refused, {http_failure::none, 201, {}}, refused};
    auto share = make(options());
    for (std::uint8_t tag = 1; tag <= 4; ++tag) take(*share, tag);
    run_until(*share, 4);
    EXPECT_EQ(server.requests(), 4U);
    EXPECT_TRUE(outbox().pending.empty());
    const auto kept = test_support::read_all(share->refused_path());
    std::string hex1, hex3;
    formats::append_upper_hex(hex1, telemetry_frame(1));
    formats::append_upper_hex(hex3, telemetry_frame(3));
    const std::string end(platform::line_end());  // a text file for the station's own tools
    // A line holds the reception time, the frame in hex and the server's answer, so a refused
    // frame can be recovered from this file after it has left the outbox.
    EXPECT_EQ(kept, "2026-12-15T10:21:34.000Z|" + hex1 + "|HTTP 400: " + refused.reason + end +
                        "2026-12-15T10:21:36.000Z|" + hex3 + "|HTTP 400: " + refused.reason + end);
    // Said once for its kind, naming where the frame went.
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const auto& l) { return l.find("refused") != l.npos; }), 1);
    EXPECT_TRUE(said_with("kept in " + share->refused_path()));
}

// A 429 that asks for an hour waits for it up to the longest backoff, ten minutes,
// not the first backoff's seconds.
TEST_F(share_test, ARetryAfterIsHonouredUpToTheLongestBackoff) {
    http_answer busy{http_failure::none, 429, "Too Many Requests"};
    busy.retry_after = std::chrono::seconds(3600);
    server.script = {busy};
    auto share = make(options());
    take(*share, 1);
    ASSERT_TRUE(requests_made(1));
    // The answer is picked up; time then passes in steps of 10 s, short of 600 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (share->in_flight() && std::chrono::steady_clock::now() < deadline) {
        share->retry(now, said);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(share->in_flight());
    const auto answered = now;
    while (now < answered + 590s) {
        now += 10s;
        share->retry(now, said);
    }
    EXPECT_EQ(server.requests(), 1U);
    EXPECT_EQ(share->waiting(), 1U);
    // Past the longest backoff it goes; the answer is then picked up with no more time passing.
    now = answered + 650s;
    share->retry(now, said);
    ASSERT_TRUE(requests_made(2));
    run_until(*share, 2, 0s);
    EXPECT_EQ(share->waiting(), 0U);
}

TEST_F(share_test, AWrongUrlIsSaidOnceAndEveryFrameWaits) {
    for (int i = 0; i < 3; ++i) server.script.push_back({http_failure::none, 404, "Not Found"});
    auto share = make(options());
    take(*share, 1);
    take(*share, 2);
    // A misconfigured answer waits about 60 s, so steps of 30 s get there in a few turns. After
    // these three tries both frames still wait; two more requests, answered 201, bring the total
    // to 5.
    run_until(*share, 3, 30s);
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const auto& l) { return l.find("404") != l.npos; }), 1);
    EXPECT_TRUE(said_with("the URL or the settings are wrong"));
    run_until(*share, 5, 30s);
    EXPECT_EQ(share->waiting(), 0U);
}

TEST_F(share_test, ALockedOrFullOutboxKeepsFramesInMemoryUnsent) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full disk" : "locked");
        auto share = make(options());
        const auto before = test_support::read_all(options().outbox);
        // The server counts across both rounds, so later checks start from this number: 0 in the
        // first round and 2 in the second.
        const auto requests = server.requests();
        if (full) {
            // Ten bytes are fewer than a single 70-byte frame needs, so the write cannot complete.
            files.room = 10;
        } else {
            files.lock_busy = true;
        }
        take(*share, 1);
        now += 3s;
        take(*share, 2);
        // The count is already met, so this makes a single retry, which must send nothing while
        // the outbox cannot be written.
        run_until(*share, requests, 100ms);
        // Not one frame leaves before it is on the disk, and no part of a line stays.
        EXPECT_EQ(server.requests(), requests);
        EXPECT_EQ(test_support::read_all(options().outbox), before);
        EXPECT_TRUE(said_with("cannot be written"));
        files.room.reset();
        files.lock_busy = false;
        run_until(*share, requests + 2);
        const auto bodies = server.bodies();
        ASSERT_EQ(bodies.size(), requests + 2);
        EXPECT_NE(bodies[requests].find(frame_field(1)), std::string::npos);
        EXPECT_TRUE(said_with("written again: 2 frames"));
        share->finish(now, said);
        // Without this the second round could pass on words said in the first.
        said.clear();
    }
}

TEST_F(share_test, TheFramesThatWaitAreBoundedOldestFirst) {
    NEEDS_SENDER_THREAD();
    server.hang = true;
    auto o = options();
    o.max_frames = 3;
    auto share = make(o);
    for (std::uint8_t tag = 1; tag <= 6; ++tag) take(*share, tag);
    // The one in flight stays; the oldest behind it went.
    const auto waiting = outbox();
    ASSERT_EQ(waiting.pending.size(), 3U);
    EXPECT_EQ(waiting.pending[0].received, at_second(1));
    EXPECT_EQ(waiting.pending[1].received, at_second(5));
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const auto& l) { return l.find("is full") != l.npos; }), 1);
}

TEST_F(share_test, AStopCancelsTheRequestInFlightAndKeepsTheOutbox) {
    NEEDS_SENDER_THREAD();
    server.hang = true;
    auto share = make(options());
    for (std::uint8_t tag = 1; tag <= 100; ++tag) take(*share, tag);
    ASSERT_TRUE(requests_made(1));
    share->finish(now, said);  // returns: the request in flight is cancelled
    EXPECT_EQ(server.requests(), 1U);
    EXPECT_EQ(outbox().pending.size(), 100U);
    EXPECT_TRUE(said_with("100 frames wait in"));
    // The next start sends them all, the one cancelled first.
    server.hang = false;
    auto again = make(options());
    run_until(*again, 101);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 101U);
    EXPECT_NE(bodies[1].find(frame_field(1)), std::string::npos);
    EXPECT_NE(bodies[100].find(frame_field(100)), std::string::npos);
}

// The longest frame an AGWPE engine hands over waits in the outbox across a restart
// like any other, and goes whole.
TEST_F(share_test, TheLongestFrameWaitsAcrossARestartAndGoesWhole) {
    NEEDS_SENDER_THREAD();
    server.hang = true;
    auto share = make(options());
    std::vector<std::uint8_t> longest(65535, 0x5A);
    std::copy_n(telemetry_frame(7).begin(), 70, longest.begin());
    share->take({longest, at_second(7)}, now, said);
    ASSERT_TRUE(requests_made(1));
    share->finish(now, said);
    share.reset();
    server.hang = false;
    auto again = make(options());
    run_until(*again, 2);
    std::string hex;
    formats::append_upper_hex(hex, longest);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_NE(bodies[1].find("frame=" + hex + "&"), std::string::npos);
    EXPECT_EQ(again->waiting(), 0U);
}

TEST_F(share_test, CompactsTheOutboxAsFramesGo) {
    auto share = make(options());
    for (int round = 0; round < 600; ++round) take(*share, static_cast<std::uint8_t>(round % 200 + 1));
    run_until(*share, 600, 250ms);
    EXPECT_EQ(share->waiting(), 0U);
    // The limit is 51,200 bytes, about 85 for each of the 600 frames. The file need not be empty
    // once all are sent, but it must not keep growing with the number of frames that went through.
    EXPECT_LT(test_support::read_all(options().outbox).size(), 256U * 200U);
}

TEST_F(share_test, ReplayedFramesOnlyWhenAskedAndOnlyWithATime) {
    for (const bool replayed : {false, true}) {
        auto o = options();
        o.replay = true;
        o.settings.replayed = replayed;
        auto share = make(o);
        const auto frame = telemetry_frame(1);
        share->take({frame, std::nullopt}, now, said);
        take(*share, 2);
        // With replayed off nothing may go, so one retry is enough. With it on, just the frame
        // taken with a time is sent; the other has no timestamp to put in the request.
        run_until(*share, replayed ? 1 : 0);
        EXPECT_EQ(server.requests(), replayed ? 1U : 0U);
    }
    EXPECT_TRUE(said_with("Frames from a replay are not shared"));
    EXPECT_TRUE(said_with("Frames without a reception time are not shared"));
}

TEST_F(share_test, ADryRunShowsEachRequestAndSendsNothing) {
    auto o = options();
    o.settings.dry_run = true;
    auto share = make(o);
    take(*share, 1);
    EXPECT_FALSE(share->next_try().has_value());
    EXPECT_EQ(server.requests(), 0U);
    std::string hex;
    formats::append_upper_hex(hex, telemetry_frame(1));
    EXPECT_EQ(said, (core::lines{
                        "Sharing dry run: each request for https://db.satnogs.org/api/telemetry/ is shown here and "
                        "none is sent",
                        "Would share: POST https://db.satnogs.org/api/telemetry/",
                        "  noradID: 99123",
                        "  source: DL1ABC",
                        "  timestamp: 2026-12-15T10:21:34.000Z",
                        "  frame: " + hex,
                        "  locator: longLat",
                        "  longitude: 8.95564E",
                        "  latitude: 49.73145N",
                        "  version: decoder-9.9",
                        "  body: noradID=99123&source=DL1ABC&timestamp=2026-12-15T10%3A21%3A34.000Z&frame=" + hex +
                            "&locator=longLat&longitude=8.95564E&latitude=49.73145N&version=decoder-9.9",
                    }));
    EXPECT_FALSE(std::filesystem::exists(o.outbox));
}

// A named satellite's frame goes under its own NORAD ID, as heard, whether or not its
// description here could read it: SatNOGS DB decodes it itself. QX7T's and any other
// under --share's.
TEST_F(share_test, EachSatellitesFramesAreSharedUnderItsNoradId) {
    auto o = options();
    const auto catalogue = fixtures::two_satellites();
    o.satellites = catalogue;
    outputs::satellite_readers readers(*catalogue);
    auto share = make(o);
    const auto alpha = fixtures::ui_frame("AL1", {42, 0x80});
    const auto alpha_unreadable = fixtures::ui_frame("AL1", {});
    const auto beta = fixtures::ui_frame("BE2", {7, 0});
    take(*share, 1);
    int second = 2;
    for (const auto* frame : {&alpha, &alpha_unreadable, &beta}) {
        const auto owner = catalogue->owner(*frame);
        ASSERT_EQ(owner.is, core::owner::kind::satellite);
        const core::frame heard{*frame, at_second(second++)};
        share->take_described({heard, owner.satellite, readers.decode(*frame, owner.satellite)}, now, said);
    }
    ASSERT_FALSE(readers.decode(alpha_unreadable, 0).error.empty());
    run_until(*share, 4);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 4U);
    const std::pair<const char*, const std::vector<std::uint8_t>*> expected[] = {
        {"99123", nullptr}, {"99801", &alpha}, {"99801", &alpha_unreadable}, {"99802", &beta}};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(bodies[i].starts_with(std::string("noradID=") + expected[i].first + "&")) << bodies[i];
        std::string hex;
        formats::append_upper_hex(hex, expected[i].second != nullptr ? *expected[i].second : telemetry_frame(1));
        EXPECT_NE(bodies[i].find("&frame=" + hex + "&"), std::string::npos) << bodies[i];
    }
}

TEST_F(share_test, ADryRunShowsASatellitesFrameUnderItsNoradId) {
    auto o = options();
    o.settings.dry_run = true;
    const auto catalogue = fixtures::two_satellites();
    o.satellites = catalogue;
    outputs::satellite_readers readers(*catalogue);
    auto share = make(o);
    const auto beta = fixtures::ui_frame("BE2", {7, 0});
    const core::frame heard{beta, at_second(1)};
    share->take_described({heard, 1, readers.decode(beta, 1)}, now, said);
    EXPECT_TRUE(std::find(said.begin(), said.end(), "  noradID: 99802") != said.end());
    EXPECT_TRUE(said_with("  body: noradID=99802&source=DL1ABC&"));
    EXPECT_EQ(server.requests(), 0U);
}

// A password in the URL never reaches the console, whatever line names the URL.
TEST_F(share_test, APasswordInTheUrlIsMaskedInEveryLine) {
    for (const bool dry_run : {true, false}) {
        auto o = options();
        o.settings.url = "https://station:s3cret@example.org:8443/api/telemetry/?key=1";
        o.settings.dry_run = dry_run;
        server.script = {http_answer{http_failure::none, 503, "busy"}};
        auto share = make(o);
        take(*share, 1);
        if (!dry_run) run_until(*share, 1);
        ASSERT_FALSE(said.empty());
        EXPECT_TRUE(said_with("https://station:****@example.org:8443/api/telemetry/?key=1"));
        for (const auto& line : said) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        share->finish(now, said);
        said.clear();
    }
    // Only the request itself carries it.
    ASSERT_EQ(server.requests(), 1U);
}

// One frame waiting is one frame in every line that counts them.
TEST_F(share_test, OneFrameWaitingIsSaidInTheSingular) {
    server.script = {http_answer{http_failure::connect, 0, "refused"},
                     http_answer{http_failure::none, 404, "Not Found"}};
    auto share = make(options());
    take(*share, 1);
    run_until(*share, 2, 10s);
    EXPECT_TRUE(said_with("1 frame waits in " + options().outbox + " and is tried again later")) << said.front();
    EXPECT_TRUE(said_with("1 frame waits in " + options().outbox + " and is tried again every few minutes"));
    for (const auto& line : said) EXPECT_EQ(line.find(" and are "), std::string::npos) << line;
}

// A power cut in the middle of an append leaves a torn last line: the next append
// ends it first, so that it never swallows the frame or the mark written after it.
TEST_F(share_test, ATornLastLineNeverSwallowsWhatFollows) {
    NEEDS_SENDER_THREAD();
    struct torn_case {
        const char* name;
        std::string torn;  // the part of a line the power cut left
    };
    std::string frame_line;
    formats::journal_lines::append_frame_line(frame_line, {2, at_second(2), "A2B0C0"});
    std::string mark_line;
    formats::journal_lines::append_mark_line(mark_line, formats::journal_lines::mark::sent, 1);
    const torn_case cases[] = {
        {"frame line", frame_line.substr(0, frame_line.size() / 2)},
        {"frame line but its end", frame_line.substr(0, frame_line.size() - 1)},
        {"mark line", mark_line.substr(0, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before;
        formats::journal_lines::append_frame_line(before, {1, at_second(1), "A2B0"});
        test_support::write_all(options().outbox, before + c.torn);
        server.hang = true;
        auto share = make(options());
        take(*share, 3);
        take(*share, 4);
        share->finish(now, said);
        const auto found = outbox();
        std::vector<std::uint64_t> numbers;
        for (const auto& r : found.pending) numbers.push_back(r.sequence);
        // A frame line whose only missing byte is its end is whole once ended.
        const bool whole_again = c.torn == frame_line.substr(0, frame_line.size() - 1);
        const std::vector<std::uint64_t> expected =
            whole_again ? std::vector<std::uint64_t>{1, 2, 3, 4} : std::vector<std::uint64_t>{1, 2, 3};
        ASSERT_GE(found.pending.size(), 2U);
        EXPECT_EQ(found.pending.back().received, at_second(4));
        EXPECT_EQ(found.pending[found.pending.size() - 2].received, at_second(3));
        EXPECT_EQ(found.unreadable, whole_again ? 0U : 1U);
        EXPECT_FALSE(found.torn);
        EXPECT_EQ(numbers, expected);
        said.clear();
        std::filesystem::remove(options().outbox);
    }
}

// A folder that takes no new file while the outbox stays writable: the outbox is
// compacted in place, said once, and keeps every frame that waits.
TEST_F(share_test, AnOutboxWhoseFolderTakesNoNewFileIsCompactedInPlace) {
    NEEDS_SENDER_THREAD();
    files.create_fails = "Permission denied";
    auto share = make(options());
    for (int round = 0; round < 600; ++round) take(*share, static_cast<std::uint8_t>(round % 200 + 1));
    run_until(*share, 600, 250ms);
    EXPECT_EQ(share->waiting(), 0U);
    EXPECT_LT(test_support::read_all(options().outbox).size(), 256U * 200U);
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const auto& l) { return l.find("compacted in place") != l.npos; }),
              1);
    EXPECT_TRUE(said_with("Outbox " + options().outbox + ": no new file can be made beside it (Permission denied)"));
    share->finish(now, said);
    server.hang = true;
    auto again = make(options());
    EXPECT_EQ(again->waiting(), 0U);
}


// ---- One journal for sharing, InfluxDB and MQTT

// Sharing and InfluxDB on one journal, as the fan-out builds them: each output stages
// the frame, the journal then appends it once for both.
class journal_test : public share_test {
protected:
    fake_server influx_server;
    std::string journal_path() const { return (dir.path() / "decoder.journal").string(); }

    struct station {
        std::shared_ptr<outputs::journal> journal;
        std::unique_ptr<outputs::forwarder> share;
        std::unique_ptr<outputs::forwarder> influx;
        std::vector<outputs::output*> all() { return {share.get(), influx.get()}; }
    };
    station start(bool with_influx = true, std::string share_outbox = {}, std::size_t share_bound = 100000) {
        station made;
        made.journal = std::make_shared<outputs::journal>(files, journal_path());
        auto share_options = options();
        share_options.max_frames = share_bound;
        share_options.journal = made.journal;
        share_options.outbox = share_outbox.empty() ? (dir.path() / "share.outbox").string() : share_outbox;
        made.share = outputs::make_share(files, share_options, server.poster());
        made.share->start(now, said);
        if (with_influx) {
            outputs::influx_options influx;
            influx.settings.url = "http://127.0.0.1:8086/write?db=qx7t&precision=ms";
            influx.settings.station = "n0call";
            influx.outbox = (dir.path() / "influx.outbox").string();
            influx.journal = made.journal;
            influx.sender = {&clock, threaded};
            made.influx = outputs::make_influx(files, influx, influx_server.poster());
            made.influx->start(now, said);
        }
        made.journal->start(now, said);
        return made;
    }
    void take(station& at, std::uint8_t tag, std::optional<core::received_time> time = std::nullopt) {
        const auto frame = telemetry_frame(tag);
        const core::frame telemetry{frame, time.value_or(at_second(tag))};
        at.share->take(telemetry, now, said);
        if (at.influx) at.influx->take(telemetry, now, said);
        at.journal->take(telemetry, now, said);
    }
    // The main loop's turns until both servers had `share` and `influx` requests.
    void run_until(station& at, std::size_t share, std::size_t influx) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            at.share->retry(now, said);
            if (at.influx) at.influx->retry(now, said);
            at.journal->retry(now, said);
            // A hanging server's request stays in flight.
            const bool idle = (server.hang || !at.share->in_flight()) &&
                              (!at.influx || influx_server.hang || !at.influx->in_flight());
            if (server.requests() >= share && influx_server.requests() >= influx && idle) return;
            std::this_thread::sleep_for(100us);
            now += 250ms;
        }
        std::string lines;
        for (const auto& line : said) lines += line + "\n";
        FAIL() << "no " << share << " and " << influx << " requests in time, but " << server.requests() << " and "
               << influx_server.requests() << "; said:\n" << lines;
    }
    std::string journal_text() const { return test_support::read_all(journal_path()); }
};

TEST_F(journal_test, EachFrameIsWrittenOnceForEveryOutputAndEachMarksItsOwn) {
    NEEDS_SENDER_THREAD();
    influx_server.hang = true;
    auto at = start();
    for (std::uint8_t tag = 1; tag <= 3; ++tag) take(at, tag);
    run_until(at, 3, 1);
    const auto text = journal_text();
    // One frame line each, naming both outputs; sharing's three marks, none of InfluxDB's.
    std::size_t frame_lines = 0;
    for (std::size_t at_line = 0; at_line < text.size(); at_line = text.find('\n', at_line) + 1) {
        if (text.compare(at_line, 2, "F ") == 0) ++frame_lines;
        if (text.find('\n', at_line) == std::string::npos) break;
    }
    EXPECT_EQ(frame_lines, 3U) << text;
    EXPECT_NE(text.find(" share,influx "), std::string::npos) << text;
    EXPECT_TRUE(formats::journal_lines::read(text, "share").pending.empty());
    EXPECT_EQ(formats::journal_lines::read(text, "influx").pending.size(), 3U);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "share.outbox"));
}

// A named satellite's frame goes into the one journal as QX7T's does, for sharing and
// InfluxDB both; one its description cannot read for sharing alone.
TEST_F(journal_test, ASatellitesFramesAreWrittenOnceForTheOutputsThatTakeThem) {
    NEEDS_SENDER_THREAD();
    influx_server.hang = true;
    server.hang = true;
    auto at = start();
    const auto catalogue = fixtures::two_satellites();
    outputs::satellite_readers readers(*catalogue);
    outputs::journal_output journal(at.journal);
    const auto readable = fixtures::ui_frame("AL1", {42, 0x80});
    const auto unreadable = fixtures::ui_frame("BE2", {});
    int second = 1;
    for (const auto* frame : {&readable, &unreadable}) {
        const auto owner = catalogue->owner(*frame);
        const core::frame heard{*frame, at_second(second++)};
        const outputs::described_frame described{heard, owner.satellite, readers.decode(*frame, owner.satellite)};
        for (auto* out : at.all()) out->take_described(described, now, said);
        journal.take_described(described, now, said);
    }
    at.journal->retry(now, said);
    const auto text = journal_text();
    std::string readable_hex;
    std::string unreadable_hex;
    formats::append_upper_hex(readable_hex, readable);
    formats::append_upper_hex(unreadable_hex, unreadable);
    EXPECT_NE(text.find(readable_hex + " share,influx "), std::string::npos) << text;
    EXPECT_NE(text.find(unreadable_hex + " share "), std::string::npos) << text;
    EXPECT_EQ(formats::journal_lines::read(text, "share").pending.size(), 2U);
    EXPECT_EQ(formats::journal_lines::read(text, "influx").pending.size(), 1U);
}

// A process that ends at any instant (here: with InfluxDB away, without a clean stop)
// leaves each output exactly what it had not done: the next start sends InfluxDB
// every frame and sharing none again.
TEST_F(journal_test, AfterAnAbruptEndEachOutputCatchesUpFromItsOwnMarks) {
    NEEDS_SENDER_THREAD();
    {
        influx_server.hang = true;
        auto at = start();
        for (std::uint8_t tag = 1; tag <= 4; ++tag) take(at, tag);
        run_until(at, 4, 1);
    }  // no finish(): what the disk holds is what a SIGKILL leaves
    influx_server.hang = false;
    const auto shared_before = server.requests();
    auto again = start();
    EXPECT_EQ(again.share->waiting(), 0U);
    EXPECT_EQ(again.influx->waiting(), 4U);
    EXPECT_TRUE(said_with("InfluxDB: 4 frames wait in " + journal_path() + " from before"));
    run_until(again, shared_before, 2);
    EXPECT_EQ(server.requests(), shared_before);
    // The one batch cancelled with the first run, then all four again.
    EXPECT_EQ(influx_server.requests(), 2U);
    EXPECT_EQ(again.influx->waiting(), 0U);
    EXPECT_TRUE(formats::journal_lines::read(journal_text()).pending.empty());
}

// An outbox an older version left behind: its frames move into the journal, go, and
// the old file goes once the journal holds them.
TEST_F(journal_test, FramesAnOlderOutboxLeftWaitingMoveIntoTheJournal) {
    NEEDS_SENDER_THREAD();
    const auto older = (dir.path() / "share.outbox").string();
    std::string lines;
    for (std::uint64_t i = 1; i <= 3; ++i) {
        std::string hex;
        formats::append_upper_hex(hex, telemetry_frame(static_cast<std::uint8_t>(i)));
        formats::journal_lines::append_frame_line(lines, {i, at_second(static_cast<int>(i)), hex});
    }
    formats::journal_lines::append_mark_line(lines, formats::journal_lines::mark::sent, 1);
    test_support::write_all(older, lines);
    server.held = true;
    auto at = start(false);
    EXPECT_TRUE(said_with("Outbox " + older + ": 2 frames from before move into " + journal_path()));
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_EQ(formats::journal_lines::read(journal_text(), "share").pending.size(), 2U);
    server.held = false;
    run_until(at, 2, 0);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_NE(bodies[0].find(frame_field(2)), std::string::npos);
    EXPECT_NE(bodies[1].find(frame_field(3)), std::string::npos);
}

// Frames for an output that is not on in this run stay for the run that has it again.
TEST_F(journal_test, FramesForAnOutputNotOnNowStayForWhenItIs) {
    NEEDS_SENDER_THREAD();
    {
        influx_server.hang = true;
        server.hang = true;
        auto at = start();
        take(at, 1);
        take(at, 2);
        at.journal->retry(now, said);
    }
    server.hang = false;
    {
        auto at = start(false);
        EXPECT_TRUE(said_with(journal_path() + ": 2 frames wait for influx, which is not on now; they stay for when it is"));
        take(at, 3);
        run_until(at, 3, 0);
        at.share->finish(now, said);
        at.journal->finish(now, said);
    }
    const auto text = journal_text();
    EXPECT_TRUE(formats::journal_lines::read(text, "share").pending.empty());
    EXPECT_EQ(formats::journal_lines::read(text, "influx").pending.size(), 2U);
    influx_server.hang = false;
    auto back = start();
    run_until(back, 3, 1);
    EXPECT_EQ(influx_server.requests(), 1U);
    EXPECT_EQ(back.influx->waiting(), 0U);
}


// InfluxDB keeps one point per time: frames read in one millisecond are kept a
// millisecond apart, the same times for every output, and a restart goes on from
// the newest, so that no point takes another's place.
TEST_F(journal_test, FramesOfOneMillisecondGetDistinctTimesForEveryOutputAcrossARestart) {
    NEEDS_SENDER_THREAD();
    {
        influx_server.hang = true;
        auto at = start();
        take(at, 1, at_second(1));
        take(at, 2, at_second(1));
        run_until(at, 2, 1);
    }
    influx_server.hang = false;
    auto again = start();
    take(again, 3, at_second(1));
    run_until(again, 3, 2);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 3U);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const auto expected = "timestamp=2026-12-15T10%3A21%3A34.00" + std::to_string(i) + "Z";
        EXPECT_NE(bodies[i].find(expected), std::string::npos) << bodies[i];
    }
}

// A frame dated far ahead (a source's clock gone wrong) keeps its time alone: every
// later frame keeps its own, after a restart too (InfluxDB, which asks for distinct
// times, takes the journal's copy that sharing shows).
TEST_F(journal_test, AFrameDatedFarAheadCarriesNoLaterFrameForward) {
    NEEDS_SENDER_THREAD();
    const auto far_ahead = core::received_time(4102444800000ms);  // 2100-01-01
    {
        influx_server.hang = true;
        auto at = start();
        take(at, 1, far_ahead);
        take(at, 2, at_second(2));
        run_until(at, 2, 1);
    }
    influx_server.hang = false;
    auto again = start();
    take(again, 3, at_second(3));
    take(again, 4, at_second(3));  // the same millisecond: the next one
    run_until(again, 4, 2);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 4U);
    EXPECT_NE(bodies[0].find("timestamp=2100-01-01T00%3A00%3A00.000Z"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find("timestamp=2026-12-15T10%3A21%3A35.000Z"), std::string::npos) << bodies[1];
    EXPECT_NE(bodies[2].find("timestamp=2026-12-15T10%3A21%3A36.000Z"), std::string::npos) << bodies[2];
    EXPECT_NE(bodies[3].find("timestamp=2026-12-15T10%3A21%3A36.001Z"), std::string::npos) << bodies[3];
}

// Bursts faster than a frame a millisecond: each frame takes the next free
// millisecond, after its own burst's or an earlier one's; a time forgotten (past the
// journal's last 4,096) is free again.
TEST_F(journal_test, ABurstInOneMillisecondTakesTheNextFreeOnes) {
    NEEDS_SENDER_THREAD();
    server.hang = true;
    influx_server.hang = true;
    auto at = start();
    const auto first = at_second(1);
    const auto second = at_second(1) + 100s;
    for (int n = 0; n < 3000; ++n) take(at, static_cast<std::uint8_t>(n), first);
    for (int n = 0; n < 2000; ++n) take(at, static_cast<std::uint8_t>(n), second);
    take(at, 1, first);            // forgotten: its own again
    take(at, 2, first + 1000ms);   // in the first burst: the first free after it
    take(at, 3, second + 500ms);   // in the second: after it
    take(at, 4, first + 3000ms);   // taken just now: the next
    take(at, 5, second + 5000ms);  // free: its own
    at.journal->retry(now, said);
    const auto waiting = formats::journal_lines::read(journal_text(), "influx").pending;
    ASSERT_EQ(waiting.size(), 5005U);
    for (std::size_t n = 0; n < 3000; ++n) ASSERT_EQ(waiting[n].received, first + std::chrono::milliseconds(n)) << n;
    for (std::size_t n = 0; n < 2000; ++n)
        ASSERT_EQ(waiting[3000 + n].received, second + std::chrono::milliseconds(n)) << n;
    EXPECT_EQ(waiting[5000].received, first);
    EXPECT_EQ(waiting[5001].received, first + 3000ms);
    EXPECT_EQ(waiting[5002].received, second + 2000ms);
    EXPECT_EQ(waiting[5003].received, first + 3001ms);
    EXPECT_EQ(waiting[5004].received, second + 5000ms);
}

// A burst in one millisecond longer than the times the journal remembers: the first
// forgotten is the first free again, then the next.
TEST_F(journal_test, ABurstPastTheTimesRememberedTakesTheForgottenOnes) {
    NEEDS_SENDER_THREAD();
    server.hang = true;
    influx_server.hang = true;
    auto at = start();
    const auto first = at_second(1);
    for (int n = 0; n < 4100; ++n) take(at, static_cast<std::uint8_t>(n), first);
    at.journal->retry(now, said);
    const auto waiting = formats::journal_lines::read(journal_text(), "influx").pending;
    ASSERT_EQ(waiting.size(), 4100U);
    for (std::size_t n = 0; n <= 4096; ++n) ASSERT_EQ(waiting[n].received, first + std::chrono::milliseconds(n)) << n;
    EXPECT_EQ(waiting[4097].received, first);
    EXPECT_EQ(waiting[4098].received, first + 1ms);
    EXPECT_EQ(waiting[4099].received, first + 2ms);
}

// The frames wait in the journal, not in the outbox an older version kept: a full
// backlog names the file that holds it.
TEST_F(journal_test, AFullBacklogNamesTheJournal) {
    NEEDS_SENDER_THREAD();
    server.hang = true;
    auto at = start(false, {}, 3);
    for (std::uint8_t tag = 1; tag <= 6; ++tag) {
        take(at, tag);
        at.journal->retry(now, said);
    }
    EXPECT_TRUE(said_with("Journal " + journal_path() +
                          " is full for Sharing (3 frames or 64 MiB waiting): the oldest frames are dropped to make room"));
    for (const auto& line : said) EXPECT_EQ(line.find("share.outbox"), std::string::npos) << line;
}

// A journal that cannot be written: no frame is said to wait for the next start, as
// none is on the disk; the loss is said once, by the journal.
TEST_F(journal_test, FramesNotOnTheDiskAreNotSaidToWaitForTheNextStart) {
    NEEDS_SENDER_THREAD();
    files.open_fails_for[journal_path()] = "No space left on device";
    auto at = start();
    for (std::uint8_t tag = 1; tag <= 3; ++tag) take(at, tag);
    for (int turn = 0; turn < 5; ++turn) {
        now += 1s;
        at.journal->retry(now, said);
        at.share->retry(now, said);
        at.influx->retry(now, said);
    }
    EXPECT_EQ(server.requests(), 0U);
    at.share->finish(now, said);
    at.influx->finish(now, said);
    at.journal->finish(now, said);
    at.share->abandon(said);
    at.influx->abandon(said);
    at.journal->abandon(said);
    for (const auto& line : said) EXPECT_EQ(line.find("for the next start"), std::string::npos) << line;
    EXPECT_TRUE(said_with("Journal " + journal_path() + " could not be written before the stop: 3 frames to forward are lost"));
}

// With the journal shared, frames wait in it, not in the outbox the output kept
// before: the lines that say where they wait or were dropped from name the journal.
TEST_F(journal_test, ARefusalThatCannotBeKeptNamesTheJournalTheFrameWaitsIn) {
    server.script = {http_answer{http_failure::none, 400, "bad frame"}};
    const auto refused = dir.path() / "share.outbox.refused";
    std::filesystem::create_directory(refused);  // nothing can be appended there
    auto at = start(false);
    take(at, 1);
    run_until(at, 1, 0);
    EXPECT_TRUE(said_with("Sharing: a refused frame cannot be kept in " + refused.string() + "; it waits in " +
                          journal_path() + " and is tried again"))
        << testing::PrintToString(said);
    EXPECT_EQ(formats::journal_lines::read(journal_text(), "share").pending.size(), 1U);
}

TEST_F(journal_test, TheRecoveryLineNamesTheFullJournalFramesWereDroppedFrom) {
    for (int i = 0; i < 3; ++i) server.script.push_back({http_failure::connect, 0, "Connection refused"});
    auto at = start(false, {}, 2);
    for (std::uint8_t tag = 1; tag <= 4; ++tag) take(at, tag);
    for (int turn = 0; turn < 100000 && !said_with("works again"); ++turn) {
        at.share->retry(now, said);
        at.journal->retry(now, said);
        now += 250ms;
    }
    EXPECT_TRUE(said_with("frames were dropped from the full " + journal_path())) << testing::PrintToString(said);
}

}  // namespace
