#include "app/command_line.hpp"
#include "app/engine_claim.hpp"
#include "app/same_file.hpp"
#include "formats/journal_lines.hpp"
#include "platform/mqtt.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Names for one file and names for two, as the system finds them: links, "." and
// "..", and names of files not there yet.
TEST(SameFile, NamesOfOneFileAndOfTwo) {
    test_support::temp_dir folder;
    const auto at = [&folder](const std::string& name) { return (folder.path() / name).string(); };
    test_support::write_all(at("h.csv"), "rows\n");
    test_support::write_all(at("other.csv"), "rows\n");
    std::filesystem::create_hard_link(at("h.csv"), at("hard.csv"));
    std::filesystem::create_directory(at("sub"));
    test_support::write_all(at("sub/p.html"), "<p>");
    struct pair_case {
        std::string a;
        std::string b;
        bool same;
    };
    std::vector<pair_case> cases = {
        {"h.csv", "h.csv", true},          {"h.csv", "hard.csv", true},
        {"h.csv", "./sub/../h.csv", true}, {"h.csv", "other.csv", false},
        {"new.csv", "new.csv", true},      {"new.csv", "sub/../new.csv", true},
        {"new.csv", ".//new.csv", true},   {"new.csv", "sub/new.csv", false},
        {"new.csv", "h.csv", false},       {"missing/new.csv", "missing/../missing/new.csv", true},
    };
#ifdef _WIN32
    cases.push_back({"h.csv", "H.CSV", true});
    cases.push_back({"new.csv", "NEW.csv", true});
#else
    std::filesystem::create_symlink(at("h.csv"), at("soft.csv"));
    std::filesystem::create_symlink("h.csv", at("relative-soft.csv"));
    std::filesystem::create_directory_symlink(at("sub"), at("sub-link"));
    cases.push_back({"h.csv", "soft.csv", true});
    cases.push_back({"soft.csv", "relative-soft.csv", true});
    cases.push_back({"sub/p.html", "sub-link/p.html", true});
    cases.push_back({"h.csv", "H.csv", false});  // names keep their case
#endif
    for (const auto& c : cases) {
        const auto a = platform::identify_file(at(c.a));
        const auto b = platform::identify_file(at(c.b));
        EXPECT_EQ(app::same_file(a, b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(app::same_file(b, a), c.same) << c.b << " and " << c.a;
    }
#ifndef _WIN32
    // A name not there yet is taken from the working folder as the system would.
    const auto relative = platform::identify_file("no-such-file.csv");
    EXPECT_FALSE(relative.exists);
    EXPECT_EQ(relative.full_name, (std::filesystem::current_path() / "no-such-file.csv").string());
#endif
}

// Every pair of the report, the history, the page and the replay's inputs, except two
// inputs (reading a recording twice harms nothing) and standard input.
TEST(SameFile, TheLineNamesBothOptionsOfTheFirstPairThatIsOneFile) {
    test_support::temp_dir folder;
    const auto at = [&folder](const std::string& name) { return (folder.path() / name).string(); };
    test_support::write_all(at("h.csv"), "rows\n");
    std::filesystem::create_hard_link(at("h.csv"), at("hard.csv"));
    const auto report = at("tm.tmp");
    struct line_case {
        std::vector<std::string> args;
        std::string line;
    };
    const line_case cases[] = {
        {{"--replay", at("h.csv"), "--history", at("h.csv")},
         "--history " + at("h.csv") + " and --replay " + at("h.csv") +
             " are the same file: give each a file of its own"},
        {{"--history", at("x.csv"), "--page", at("x.csv"), "localhost", "80"},
         "--history " + at("x.csv") + " and --page " + at("x.csv") + " are the same file: give each a file of its own"},
        {{"--history", report, "localhost", "80"},
         "The report " + report + " and --history " + report + " are the same file: give each a file of its own"},
        {{"--page", at("hard.csv"), "--replay", at("h.csv")},
         "--page " + at("hard.csv") + " and --replay " + at("h.csv") +
             " are the same file: give each a file of its own"},
        {{"--replay", report},
         "The report " + report + " and --replay " + report + " are the same file: give each a file of its own"},
        {{"--replay", at("h.csv"), at("hard.csv"), "-", "-", "--history", at("other.csv")}, ""},
        {{"--history", at("h.csv"), "--metrics", at("h.csv"), "localhost", "80"},
         "--history " + at("h.csv") + " and --metrics " + at("h.csv") +
             " are the same file: give each a file of its own"},
        {{"--metrics", report, "localhost", "80"},
         "The report " + report + " and --metrics " + report + " are the same file: give each a file of its own"},
        {{"--history", at("h.csv"), "--page", at("h.html"), "localhost", "80"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> args;
        for (const auto& arg : c.args) args.push_back(arg.c_str());
        const auto parsed = app::parse_command_line(args);
        ASSERT_EQ(parsed.error, "") << c.args[1];
        EXPECT_EQ(app::same_file_line(app::files_named(parsed, report)), c.line) << c.args[1];
    }
    if (!platform::mqtt_available()) return;
    const std::string stations = at("s.csv");
    const std::vector<const char*> collector{"--mqtt-source", "mqtt://b", "--history", stations.c_str(), "--stations",
                                             stations.c_str()};
    const auto parsed = app::parse_command_line(collector);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(app::same_file_line(app::files_named(parsed, report)),
              "--history " + stations + " and --stations " + stations + " are the same file: give each a file of its own");
}

// The outbox is rewritten whole when it is compacted: any file it shares a name with
// is lost then. A dry run or a replay that shares nothing never writes it.
TEST(SameFile, TheOutboxIsAFileOfItsOwn) {
    test_support::temp_dir folder;
    const auto at = [&folder](const std::string& name) { return (folder.path() / name).string(); };
    test_support::write_all(at("h.csv"), "rows\n");
    const auto report = at("tm.tmp");
    const std::vector<std::string> sharing{"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9"};
    const std::string influx = "http://127.0.0.1:8086/write?db=qx7t";
    const auto same = [](const std::string& a, const std::string& b) {
        return a + " and " + b + " are the same file: give each a file of its own";
    };
    struct line_case {
        std::vector<std::string> args;
        std::string line;
    };
    const line_case cases[] = {
        {{"--history", at("h.csv"), "--share-queue", at("h.csv"), "localhost", "80"},
         same("--history " + at("h.csv"), "--share-queue " + at("h.csv"))},
        {{"--share-queue", report, "localhost", "80"}, same("The report " + report, "--share-queue " + report)},
        {{"--page", at("p.html"), "--share-queue", at("p.html"), "localhost", "80"},
         same("--page " + at("p.html"), "--share-queue " + at("p.html"))},
        {{"--status", at("s.json"), "--share-queue", at("s.json"), "localhost", "80"},
         same("--status " + at("s.json"), "--share-queue " + at("s.json"))},
        {{"--channels", at("h.csv"), "--share-queue", at("h.csv"), "localhost", "80"},
         same("--channels " + at("h.csv"), "--share-queue " + at("h.csv"))},
        {{"--history", "share.outbox", "localhost", "80"},
         same("--history share.outbox", "the outbox share.outbox")},
        {{"--history", at("h.csv"), "--share-queue", at("h.csv"), "--share-dry-run", "localhost", "80"}, ""},
        {{"--replay", at("r.kiss"), "--history", at("h.csv"), "--share-queue", at("h.csv")}, ""},
        {{"--replay", at("r.kiss"), "--share-replayed", "--history", at("h.csv"), "--share-queue", at("h.csv")},
         same("--history " + at("h.csv"), "--share-queue " + at("h.csv"))},
        {{"--history", at("h.csv"), "localhost", "80"}, ""},
        {{"--influx", influx, "--influx-queue", at("h.csv"), "--history", at("h.csv"), "localhost", "80"},
         same("--history " + at("h.csv"), "--influx-queue " + at("h.csv"))},
        {{"--influx", influx, "--influx-queue", at("q"), "--share-queue", at("q"), "localhost", "80"},
         same("--share-queue " + at("q"), "--influx-queue " + at("q"))},
        {{"--influx", influx, "--history", "influx.outbox", "localhost", "80"},
         same("--history influx.outbox", "the InfluxDB outbox influx.outbox")},
        // A replay writes its frames with a time to InfluxDB: its outbox is written.
        {{"--replay", at("r.kiss"), "--influx", influx, "--influx-queue", at("h.csv"), "--history", at("h.csv")},
         same("--history " + at("h.csv"), "--influx-queue " + at("h.csv"))},
        {{"--influx", influx, "--influx-queue", at("i.outbox"), "--share-queue", at("s.outbox"), "localhost", "80"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> args;
        for (const auto& arg : sharing) args.push_back(arg.c_str());
        for (const auto& arg : c.args) args.push_back(arg.c_str());
        const auto parsed = app::parse_command_line(args);
        ASSERT_EQ(parsed.error, "") << c.args[1];
        EXPECT_EQ(app::same_file_line(app::files_named(parsed, report)), c.line) << c.args[1];
    }
}

// The files the program keeps beside those it is told of are lost to another job as
// surely: the journal's compaction copy replaces it, a lock is truncated at every
// start, a temporary is renamed over its file, refused frames are appended.
TEST(SameFile, FilesKeptBesideOthersAreFilesOfTheirOwn) {
    test_support::temp_dir folder;
    const auto at = [&folder](const std::string& name) { return (folder.path() / name).string(); };
    test_support::write_all(at("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
    const auto report = at("tm.tmp");
    const std::vector<std::string> sharing{"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9"};
    const std::string influx = "http://127.0.0.1:8086/write?db=qx7t";
    const auto same = [](const std::string& a, const std::string& b) {
        return a + " and " + b + " are the same file: give each a file of its own";
    };
    const auto named_as = [](const std::string& a, const std::string& b) {
        return a + " is named as " + b + ": give it a file of its own";
    };
    const std::string claims = "the engines' claims .decoder-HOST-PORT.lock";
    struct line_case {
        std::vector<std::string> args;
        std::string line;
    };
    const line_case cases[] = {
        {{"--influx", influx, "--journal", at("j"), "--history", at("j.new"), "h", "1"},
         same("--history " + at("j.new"), "the journal's compaction copy " + at("j.new"))},
        {{"--influx", influx, "--journal", at("j"), "--history", at("j.lock"), "h", "1"},
         same("--history " + at("j.lock"), "the journal's lock " + at("j.lock"))},
        {{"--influx", influx, "--influx-queue", at("i.outbox"), "--history", at("i.outbox.lock"), "h", "1"},
         same("--history " + at("i.outbox.lock"), "the InfluxDB outbox's lock " + at("i.outbox.lock"))},
        {{"--influx", influx, "--influx-queue", at("i.outbox"), "--page", at("i.outbox.refused"), "h", "1"},
         same("--page " + at("i.outbox.refused"), "the frames InfluxDB refused " + at("i.outbox.refused"))},
        {{"--share-queue", at("s.outbox"), "--status", at("s.outbox.lock"), "h", "1"},
         same("--status " + at("s.outbox.lock"), "the outbox's lock " + at("s.outbox.lock"))},
        {{"--share-queue", at("s.outbox"), "--metrics", at("s.outbox.refused"), "h", "1"},
         same("--metrics " + at("s.outbox.refused"), "the refused frames " + at("s.outbox.refused"))},
        {{"--history", "decoder.journal.new", "h", "1"},
         same("--history decoder.journal.new", "the journal's compaction copy decoder.journal.new")},
        // The authorities are read: naming one as a file that is written loses it.
        {{"--influx", influx, "--influx-queue", at("ca.pem"), "--influx-ca", at("ca.pem"), "h", "1"},
         same("--influx-queue " + at("ca.pem"), "--influx-ca " + at("ca.pem"))},
        {{"--share-ca", at("ca.pem"), "--history", at("ca.pem"), "h", "1"},
         same("--history " + at("ca.pem"), "--share-ca " + at("ca.pem"))},
        {{"--share-ca", at("ca.pem"), "--influx", influx, "--influx-ca", at("ca.pem"), "h", "1"}, ""},
        // Temporaries by their pattern: the process number, a second try's number.
        {{"--status", at("tm.tmp.4321.new"), "h", "1"},
         named_as("--status " + at("tm.tmp.4321.new"), "a temporary of the report " + report)},
        {{"--page", at("p.html"), "--history", at("p.html.77-2.new"), "h", "1"},
         named_as("--history " + at("p.html.77-2.new"), "a temporary of --page " + at("p.html"))},
        {{"--page", at("p.html"), "--history", at("p.html.new"), "h", "1"}, ""},
        {{"--page", at("p.html"), "--history", at("p.html.7x.new"), "h", "1"}, ""},
        {{"--status", at("s.json"), "--metrics", at("s.json.1-.new"), "h", "1"}, ""},
        // An engine's claim is named after the address connected to.
        {{"--history", ".decoder-127.0.0.1-8000.lock", "h", "1"},
         named_as("--history .decoder-127.0.0.1-8000.lock", claims)},
        {{"--history", ".decoder-radio.lock.csv", "h", "1"}, ""},
        {{"--replay", at("r.kiss"), "--history", ".decoder-127.0.0.1-8000.lock"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 3]);
        std::vector<const char*> args;
        for (const auto& arg : sharing) args.push_back(arg.c_str());
        for (const auto& arg : c.args) args.push_back(arg.c_str());
        const auto parsed = app::parse_command_line(args);
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(app::same_file_line(app::files_named(parsed, report)), c.line);
    }
    // The collector's journal has its copy and its claim beside it too.
    if (!platform::mqtt_available()) return;
    for (const auto& [history, line] : std::vector<std::pair<std::string, std::string>>{
             {"collector.journal.new", same("--history collector.journal.new",
                                            "the collector's journal's copy collector.journal.new")},
             {"collector.journal.lock",
              same("--history collector.journal.lock", "the collector's lock collector.journal.lock")},
         }) {
        const std::vector<const char*> collector{"--mqtt-source", "mqtt://b", "--history", history.c_str()};
        const auto parsed = app::parse_command_line(collector);
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(app::same_file_line(app::files_named(parsed, report)), line);
    }
}

// An older outbox moves into the journal and is deleted: a file that holds no outbox
// line is refused, so that a name mistyped or misremembered loses nothing.
TEST(SameFile, AnOlderOutboxMovesInOnlyWhenItHoldsOutboxLines) {
    std::string frame;
    formats::journal_lines::append_frame_line(
        frame, {7, core::received_time(std::chrono::milliseconds(1796725293560)), "A2B06EA8"});
    std::string sent = frame;
    formats::journal_lines::append_mark_line(sent, formats::journal_lines::mark::sent, 7);
    std::string tagged;
    const std::vector<std::string> influx{"influx"};
    formats::journal_lines::append_frame_line(
        tagged, {9, core::received_time(std::chrono::milliseconds(1796725293560)), "A2B06EA8"}, influx);
    struct outbox_case {
        std::string bytes;
        bool refused;
    };
    const outbox_case cases[] = {
        {"", false},
        {frame, false},
        {sent, false},
        {"the cut end of a line before\n" + tagged, false},
        {"my notes\nfor the station\n", true},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n", true},
        {"no end", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto line = app::not_an_outbox_line("--influx-queue notes.txt", c.bytes);
        EXPECT_EQ(line.empty(), !c.refused) << line;
    }
    EXPECT_EQ(app::not_an_outbox_line("the outbox share.outbox", "notes\n"),
              "The outbox share.outbox holds no outbox lines: frames an older version left waiting there would move "
              "into the journal and the file be deleted; name a file of its own, or none");
}

TEST(EngineClaim, NamesContentAndTheLines) {
    EXPECT_EQ(app::claim_name("127.0.0.1", 8000), ".decoder-127.0.0.1-8000.lock");
    EXPECT_EQ(app::claim_name("Radio-PC.local", 8001), ".decoder-radio-pc.local-8001.lock");
    EXPECT_EQ(app::claim_name("..\\x/y:z", 1), ".decoder-.._x_y_z-1.lock");
    EXPECT_EQ(app::claim_content(4321, "radio", 8000), "4321 radio:8000");

    const std::pair<std::string, std::optional<std::uint32_t>> contents[] = {
        {"4321 radio:8000", 4321}, {"999999999 h:1", 999999999}, {"1234567890 h:1", std::nullopt}, {"", std::nullopt},
        {"4321", std::nullopt},    {" 4321 h:1", std::nullopt},  {"x h:1", std::nullopt},
    };
    for (const auto& [content, process] : contents) {
        const auto holder = app::read_claim(content);
        EXPECT_EQ(holder ? std::optional(holder->process) : std::nullopt, process) << content;
    }
    EXPECT_EQ(app::read_claim("4321 radio:8000")->engine, "radio:8000");
    EXPECT_EQ(app::taken_line(app::claim_holder{4321, "radio:8000"}, "radio", 8000),
              "Another decoder (process 4321) already takes frames from radio:8000 in this folder");
    EXPECT_EQ(app::taken_line(std::nullopt, "radio", 8000),
              "Another decoder already takes frames from radio:8000 in this folder");
}

// A claim conflicts with any other open of its file, in this process too; looking at
// it takes nothing, and a file left by a holder that has gone is free.
TEST(EngineClaim, AClaimIsHeldOnceAndSeenWithoutBeingTaken) {
    test_support::temp_dir folder;
    const auto claim = (folder.path() / ".decoder-radio-8000.lock").string();
    const auto left = (folder.path() / ".decoder-radio-8001.lock").string();
    test_support::write_all(left, "1 radio:8001");
    EXPECT_FALSE(platform::claimed(claim));
    EXPECT_FALSE(platform::claimed(left));
    EXPECT_EQ(platform::claim_file(claim, "12 radio:8000").status, platform::claim_status::held);
    EXPECT_EQ(test_support::read_all(claim), "12 radio:8000");
    for (int look = 0; look < 3; ++look) EXPECT_TRUE(platform::claimed(claim));
    EXPECT_EQ(platform::claim_file(claim, "13 radio:8000").status, platform::claim_status::taken);
    EXPECT_EQ(test_support::read_all(claim), "12 radio:8000");
    EXPECT_EQ(platform::claim_file(left, "14 radio:8001").status, platform::claim_status::held);
    EXPECT_EQ(test_support::read_all(left), "14 radio:8001");
    EXPECT_EQ(platform::claim_file((folder.path() / "no-folder" / "x.lock").string(), "").status,
              platform::claim_status::failed);
}

// At a clean stop the claims go with their files, removed while still held; a name
// someone put another file at keeps that file; the next holder makes the file anew.
TEST(EngineClaim, ClaimsLetGoAtTheStopLeaveNoFileBehind) {
    test_support::temp_dir folder;
    const auto engine = (folder.path() / ".decoder-radio-8000.lock").string();
    const auto journal = (folder.path() / "decoder.journal.lock").string();
    const auto moved = (folder.path() / "influx.outbox.lock").string();
    ASSERT_EQ(platform::claim_file(engine, "12 radio:8000").status, platform::claim_status::held);
    ASSERT_EQ(platform::claim_file(journal, "12 decoder.journal").status, platform::claim_status::held);
    ASSERT_EQ(platform::claim_file(moved, "12 influx.outbox").status, platform::claim_status::held);
    // Someone else's file now has the third claim's name.
    std::filesystem::rename(moved, moved + ".aside");
    test_support::write_all(moved, "notes");
    platform::release_claims();
    EXPECT_FALSE(std::filesystem::exists(engine));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(test_support::read_all(moved), "notes");
    EXPECT_FALSE(platform::claimed(engine));
    // Free for the next holder, which finds the name free and claims it as before.
    EXPECT_EQ(platform::claim_file(engine, "13 radio:8000").status, platform::claim_status::held);
    EXPECT_EQ(test_support::read_all(engine), "13 radio:8000");
    EXPECT_EQ(platform::claim_file(engine, "14 radio:8000").status, platform::claim_status::taken);
    platform::release_claims();
    EXPECT_FALSE(std::filesystem::exists(engine));
}

}  // namespace
