// Whole-pipeline throughput: a fake engine sends N telemetry messages to the decoder
// in one burst over loopback; the time until the last report is on disk is set
// against the floor, N create-write-flush-close-rename-sync-the-folder cycles of the same report.
// The decoder runs plain, with --history, with --history and --page, and with each
// forwarder's server taking connections and never answering (SiDS, InfluxDB, MQTT),
// each in a folder and on an engine of its own. With Mosquitto and InfluxDB on this
// machine it also runs with every output on against local servers, and delivers a
// burst to the broker alone and to InfluxDB alone, timed until the server holds it.
// The same burst with a frame of one of three described satellites before each
// telemetry frame goes to the files' outputs with none, one and three of them named,
// and to every output with all three. Start times and memory are taken as well.
// Usage: pipeline_bench DECODER [FRAMES [ROUNDS [DELIVERED_FRAMES [CASE[|CASE...]]]]]

#define DECODER_PROGRAM ""
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#include "bench/instant_server.hpp"
#include "core/report.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>

namespace {

using namespace std::chrono_literals;
using seconds = std::chrono::duration<double>;

fixtures::bytes counted_block(std::uint32_t n) {
    auto block = fixtures::sample_block();
    for (unsigned i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return block;
}

std::string report_of(const fixtures::bytes& block) {
    std::string text;
    core::format_report(core::block(block.data(), core::block_size), "\n", text);
    return text;
}

// The sum of the values of the lines that start with any of `keys`, in kB.
long kib_in(const std::string& file, std::initializer_list<std::string_view> keys) {
    std::ifstream in(file);
    long sum = -1;
    for (std::string line; std::getline(in, line);) {
        for (const auto key : keys) {
            if (line.rfind(key, 0) == 0) sum = std::max(sum, 0L) + std::stol(line.substr(key.size()));
        }
    }
    return sum;
}

long peak_resident_kib(pid_t pid) { return kib_in("/proc/" + std::to_string(pid) + "/status", {"VmHWM:"}); }

// What the process holds that no other shares: its heap, stacks and written pages.
long private_kib(pid_t pid) {
    return kib_in("/proc/" + std::to_string(pid) + "/smaps_rollup", {"Private_Clean:", "Private_Dirty:"});
}

bool listening(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// One HTTP/1.1 exchange on a connection of its own, the whole answer as it came.
std::string http_exchange(std::uint16_t port, const std::string& request) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        for (ssize_t got = 0; (got = ::recv(socket, chunk, sizeof chunk, 0)) > 0;)
            answer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(socket);
    return answer;
}

// Mosquitto and InfluxDB 1.x on loopback with their files in a folder of their own, a
// subscriber that writes two bytes a frame, and a SiDS server that answers at once.
class local_servers {
public:
    static bool installed() {
        return std::system("{ command -v mosquitto && command -v mosquitto_sub && command -v mosquitto_pub && "
                           "command -v influxd; } >/dev/null") == 0;
    }

    local_servers()
        : mqtt_port_(test_support::closed_port()), influx_port_(test_support::closed_port()) {
        const auto broker_folder = folder_.path() / "mosquitto";
        const auto influx_folder = folder_.path() / "influxdb";
        const auto subscriber_folder = folder_.path() / "subscriber";
        for (const auto& made : {broker_folder, influx_folder, subscriber_folder})
            std::filesystem::create_directories(made);
        // No limit on a subscriber's queue: the broker would drop frames a slow one missed.
        std::ofstream(broker_folder / "mosquitto.conf")
            << "listener " << mqtt_port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
            << "max_queued_messages 0\n";
        const auto data = influx_folder.string();
        std::ofstream(influx_folder / "influxdb.conf")
            << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << test_support::closed_port() << "\"\n"
            << "[meta]\n  dir = \"" << data << "/meta\"\n"
            << "[data]\n  dir = \"" << data << "/data\"\n  wal-dir = \"" << data << "/wal\"\n"
            << "  query-log-enabled = false\n[monitor]\n  store-enabled = false\n"
            << "[retention]\n  enabled = false\n[continuous_queries]\n  enabled = false\n"
            << "[subscriber]\n  enabled = false\n"
            << "[http]\n  bind-address = \"127.0.0.1:" << influx_port_ << "\"\n  log-enabled = false\n";
        broker_ = std::make_unique<test_support::decoder_process>(
            broker_folder, std::vector<std::string>{"-c", "mosquitto.conf"}, std::vector<std::string>{"mosquitto"});
        influxd_ = std::make_unique<test_support::decoder_process>(
            influx_folder, std::vector<std::string>{"run", "-config", "influxdb.conf"},
            std::vector<std::string>{"influxd"});
        const auto deadline = test_support::clock::now() + 60s;
        while (!listening(mqtt_port_) || http_exchange(influx_port_, get("/ping")).find(" 204 ") == std::string::npos) {
            if (test_support::clock::now() > deadline) throw std::runtime_error("Mosquitto or InfluxDB did not start");
            std::this_thread::sleep_for(100ms);
        }
        for (const char* database : {"everything", "alone"}) {
            const std::string body = std::string("q=CREATE+DATABASE+") + database;
            http_exchange(influx_port_, "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        subscribed_ = subscriber_folder / "console.txt";
        subscriber_ = std::make_unique<test_support::decoder_process>(
            subscriber_folder,
            std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(mqtt_port_), "-q", "1", "-t",
                                     std::string(alone_topic) + "/frame", "-F", "x"},
            std::vector<std::string>{"mosquitto_sub"});
        // Subscribed once a message of its own has come through.
        const std::string ready = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqtt_port_) + " -q 1 -t " +
                                  alone_topic + "/frame -m ready";
        while (published() == 0) {
            if (test_support::clock::now() > deadline || std::system(ready.c_str()) != 0)
                throw std::runtime_error("the subscriber did not subscribe");
            std::this_thread::sleep_for(100ms);
        }
    }

    static constexpr const char* alone_topic = "bench/alone";

    [[nodiscard]] std::string mqtt_url() const { return "mqtt://127.0.0.1:" + std::to_string(mqtt_port_); }
    [[nodiscard]] std::string influx_url(const char* database) const {
        return "http://127.0.0.1:" + std::to_string(influx_port_) + "/write?db=" + database;
    }
    [[nodiscard]] std::string sids_url() const {
        return "http://127.0.0.1:" + std::to_string(sids_.port()) + "/api/telemetry/";
    }

    // Messages on the lone topic so far, each written as "x\n".
    [[nodiscard]] std::size_t published() const {
        std::error_code missing;
        const auto size = std::filesystem::file_size(subscribed_, missing);
        return missing ? 0 : static_cast<std::size_t>(size / 2);
    }

    // Points of `measurement` in `database` so far.
    [[nodiscard]] std::size_t points(const char* database, const char* measurement) const {
        const auto answer = http_exchange(influx_port_, get(std::string("/query?db=") + database +
                                                            "&q=SELECT+COUNT(voltage_1)+FROM+%22" + measurement +
                                                            "%22"));
        const auto values = answer.find("\"values\":[[");
        const auto end = answer.find("]]", values);
        if (values == std::string::npos || end == std::string::npos) return 0;
        const auto comma = answer.rfind(',', end);
        return std::stoul(answer.substr(comma + 1, end - comma - 1));
    }

private:
    static std::string get(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    }

    test_support::temp_dir folder_;
    std::uint16_t mqtt_port_;
    std::uint16_t influx_port_;
    std::filesystem::path subscribed_;
    bench::instant_server sids_;
    std::unique_ptr<test_support::decoder_process> broker_;
    std::unique_ptr<test_support::decoder_process> influxd_;
    std::unique_ptr<test_support::decoder_process> subscriber_;
};

// The least any program must do per frame: replace the report file whole and safely,
// with one system call for each step: create, write, flush to the disk, close, rename,
// and the folder's sync, without which a power cut can undo the rename. The folder
// stays open: the least.
seconds floor_time(const std::filesystem::path& folder, const std::string& report, std::uint32_t frames) {
    const auto target = (folder / "tm.tmp").string();
    const auto temporary = target + ".new";
    const int names = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto start = test_support::clock::now();
    for (std::uint32_t n = 0; n < frames; ++n) {
        const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (names < 0 || file < 0 ||
            ::write(file, report.data(), report.size()) != static_cast<ssize_t>(report.size()) ||
            ::fdatasync(file) != 0 || ::close(file) != 0 || std::rename(temporary.c_str(), target.c_str()) != 0 ||
            ::fsync(names) != 0) {
            std::cerr << "floor: cannot write " << target << '\n';
            std::exit(1);
        }
    }
    const auto took = test_support::clock::now() - start;
    ::close(names);
    return took;
}

// What a delivering run's server holds so far.
using delivered_count = std::function<std::size_t()>;

struct setting {
    std::string name;
    std::vector<std::string> options;
    delivered_count delivered;  // set: timed until the server holds the burst, not the report
    bool described = false;     // its burst has a satellite's frame before each telemetry frame
};

// One way of running the decoder, with its engine and its figures.
struct variant {
    std::string name;
    std::filesystem::path folder;
    std::unique_ptr<test_support::fake_engine> engine;
    std::unique_ptr<test_support::decoder_process> decoder;
    delivered_count delivered;
    bool described = false;
    std::size_t delivered_before = 0;
    seconds best{1e9};
    std::vector<double> ratios;  // of the floor, or frames delivered a second
    seconds start{};
    long peak_kib = -1;
    long private_kib = -1;
};

// Starts the decoder in `run`'s folder on an engine of its own; false when it never
// asked the engine for frames.
bool start(variant& run, const std::string& decoder_path, const std::vector<std::string>& options) {
    std::filesystem::create_directories(run.folder);
    run.engine = std::make_unique<test_support::fake_engine>();
    auto args = options;
    args.insert(args.end(), {"127.0.0.1", std::to_string(run.engine->port())});
    const auto began = test_support::clock::now();
    run.decoder = std::make_unique<test_support::decoder_process>(run.folder, args,
                                                                  std::vector<std::string>{decoder_path});
    if (!run.engine->accept(10s) || run.engine->read(36, 10s).size() != 36) return false;
    run.start = test_support::clock::now() - began;
    return true;
}

// Three described satellites, of the decoder's own descriptions
// (tests/fixtures/satellites/), each read as SatNOGS' are, the whole AX.25 frame from
// its address header on: LUMEN-1's beacon (8 values, bit flags, an enum), ORBIS-2's
// status to CQ (big-endian, a float and text to the end of the frame), and EMBER-1's
// power beacon of 24 values, the size of many of SatNOGS'.
struct bench_satellite {
    const char* name;
    int norad;
    const char* description;
    const char* callsign;
    const char* fields;  // as an operator names them, with limits
};
constexpr std::array<bench_satellite, 3> bench_satellites{{
    {"LUMEN-1", 99101, "lumen1.ksy", "LUM1",
     "[satellite.field.batt_voltage]\nname = \"Battery\"\nunit = \"V\"\nwarn_low = 3.5\nalarm_low = 3.3\n"
     "[satellite.field.heater_on]\nname = \"Heater\"\nnormal = false\n"},
    {"ORBIS-2", 99102, "orbis2.ksy", "ORB2", "[satellite.field.panel_temp]\nname = \"Panel\"\nunit = \"deg C\"\n"},
    {"EMBER-1", 99103, "ember1.ksy", "EMB1",
     "[satellite.field.battery_voltage]\nname = \"Battery\"\nunit = \"V\"\nwarn_low = 7.0\n"},
}};

// A satellites file naming the first `count` of them; their histories beside --history's.
std::filesystem::path satellites_file(const std::filesystem::path& folder, std::size_t count) {
    const auto file = folder / ("satellites-" + std::to_string(count) + ".toml");
    std::ofstream out(file);
    const auto descriptions = std::filesystem::path(DECODER_SOURCE_DIR) / "tests" / "fixtures" / "satellites";
    for (std::size_t i = 0; i < count; ++i) {
        const auto& one = bench_satellites.at(i);
        out << "[[satellite]]\nname = \"" << one.name << "\"\nnorad = " << one.norad << "\ndescription = \""
            << (descriptions / one.description).string() << "\"\ncallsigns = [\"" << one.callsign << "\"]\n"
            << one.fields << '\n';
    }
    return file;
}

// Little- or big-endian integers and floats, as a satellite's frame carries them.
class frame_writer {
public:
    explicit frame_writer(bool big_endian) : big_(big_endian) {}
    template <typename T>
    frame_writer& put(T value) {
        std::array<std::uint8_t, sizeof(T)> raw{};
        std::memcpy(raw.data(), &value, sizeof(T));
        if (big_) std::reverse(raw.begin(), raw.end());
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    frame_writer& text(std::string_view text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    // An AX.25 address: six characters shifted left by one, then the SSID byte.
    frame_writer& address(std::string_view callsign, unsigned ssid, bool last) {
        for (std::size_t i = 0; i < 6; ++i)
            bytes_.push_back(static_cast<std::uint8_t>((i < callsign.size() ? callsign[i] : ' ') << 1));
        bytes_.push_back(static_cast<std::uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
        return *this;
    }
    fixtures::bytes take() { return std::move(bytes_); }

private:
    bool big_;
    fixtures::bytes bytes_;
};

// Satellite `which`'s frame number `n`, values moving from frame to frame, as an
// AGWPE raw-frame message.
fixtures::bytes described_message(std::size_t which, std::uint32_t n) {
    const auto& one = bench_satellites.at(which);
    frame_writer frame(which == 1);  // ORBIS-2 is big-endian
    frame.address("CQ", 0, false).address(one.callsign, 1, true).put<std::uint8_t>(0x03).put<std::uint8_t>(0xF0);
    const auto wave = [n](int span) { return static_cast<int>(n % static_cast<std::uint32_t>(span)); };
    switch (which) {
    case 0:
        frame.text("LB").put<std::uint16_t>(3000 + wave(1200)).put<std::int16_t>(wave(1000) - 500);
        frame.put<std::int8_t>(wave(120) - 40).put<std::uint8_t>(wave(3)).put<std::uint32_t>(30 * n);
        frame.put<std::uint8_t>(((n & 3) << 6) | (n / 1000 % 64));
        break;
    case 1:
        frame.put<float>(0.01F * wave(18000)).put<std::int16_t>(wave(1300) - 400).put<std::int16_t>(wave(900) - 400);
        frame.put<std::int8_t>(-1 - wave(127)).put<std::uint8_t>(n & 1).text(n % 50 == 0 ? "SAFE MODE 2" : "ALL OK");
        break;
    default:
        frame.put<std::uint16_t>(7000 + wave(1200)).put<std::uint16_t>(5000 + wave(80));
        for (int panel = 0; panel < 3; ++panel) frame.put<std::uint16_t>(wave(6000) + 100 * panel);
        frame.put<std::int16_t>(wave(400) - 200).put<std::uint16_t>(wave(300)).put<std::uint16_t>(wave(310));
        frame.put<std::uint16_t>(wave(320)).put<std::int16_t>(wave(40) - 10).put<std::int16_t>(wave(30) + 5);
        frame.put<std::int8_t>(wave(90) - 45).put<std::int8_t>(wave(80) - 40).put<std::uint32_t>(30 * n);
        frame.put<std::uint16_t>(n / 1000).put<std::uint8_t>(wave(3)).put<std::uint8_t>((n & 0xF) << 4);
        frame.put<std::int8_t>(-60 - wave(40));
        break;
    }
    // Made at its size at once (fixtures::message's growing copy trips GCC 12's
    // -Wstringop-overread here): the AGWPE header, the engine's port, the frame.
    const auto bytes = frame.take();
    fixtures::bytes message(36 + 1 + bytes.size(), 0);
    message[4] = 'K';
    const auto length = static_cast<std::uint32_t>(1 + bytes.size());
    for (unsigned i = 0; i < 4; ++i) message[28 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::copy(bytes.begin(), bytes.end(), message.begin() + 37);
    return message;
}

// `frames` telemetry frames from number `first` on; with `described`, a frame of one
// of the three satellites before each, in turn, so that the burst ends with
// telemetry whose report the timing waits for.
fixtures::bytes burst_of(std::uint32_t first, std::uint32_t frames, bool described = false) {
    fixtures::bytes burst;
    for (std::uint32_t n = first; n < first + frames; ++n) {
        if (described) {
            const auto message = described_message(n % bench_satellites.size(), n);
            burst.insert(burst.end(), message.begin(), message.end());
        }
        const auto message = fixtures::telemetry_message(counted_block(n));
        burst.insert(burst.end(), message.begin(), message.end());
    }
    return burst;
}

// Sends the burst and waits until its last report is on disk; nothing if it never came.
std::optional<seconds> time_burst(variant& run, const fixtures::bytes& burst, const std::string& last_report) {
    const auto start = test_support::clock::now();
    run.engine->send(burst);
    const auto report = run.folder / "tm.tmp";
    for (;;) {
        std::ifstream in(report, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text == last_report) return test_support::clock::now() - start;
        if (test_support::clock::now() - start > 300s) return std::nullopt;
        // Checked every 10 ms: often enough for the timing, rarely enough not to
        // slow the decoder down with reads of its own folder.
        std::this_thread::sleep_for(10ms);
    }
}

// Sends the burst and waits until the server holds all of it.
std::optional<seconds> time_delivery(variant& run, const fixtures::bytes& burst, std::size_t frames) {
    const auto start = test_support::clock::now();
    run.engine->send(burst);
    const auto target = run.delivered_before + frames;
    for (;;) {
        const auto held = run.delivered();
        if (held >= target) {
            run.delivered_before = held;
            return test_support::clock::now() - start;
        }
        if (test_support::clock::now() - start > 300s) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: pipeline_bench DECODER [FRAMES [ROUNDS [DELIVERED_FRAMES [CASE[|CASE...]]]]]\n";
        return 2;
    }
    const std::string decoder_path = std::filesystem::absolute(argv[1]).string();
    const auto frames = static_cast<std::uint32_t>(argc > 2 ? std::stoul(argv[2]) : 20000);
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
    const auto delivered_frames = static_cast<std::uint32_t>(argc > 4 ? std::stoul(argv[4]) : 10000);
    // One case alone, by its name as printed (e.g. "--mqtt, local broker"): a change to
    // one output measured without the half hour of the others.
    // Several cases, each rated against the same floors: their names joined by '|'.
    std::vector<std::string> only;
    for (std::string_view names = argc > 5 ? argv[5] : ""; !names.empty();) {
        const auto bar = names.find('|');
        only.emplace_back(names.substr(0, bar));
        names = bar == std::string_view::npos ? std::string_view{} : names.substr(bar + 1);
    }
    const auto chosen = [&only](const std::string& name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };

    test_support::temp_dir folder;
    std::filesystem::create_directories(folder.path() / "floor");
    // Listeners that never accept: the kernel completes each connection, the request
    // (or MQTT's CONNECT) goes out and no answer ever comes. One each, so that one
    // client's reconnections cannot fill another's backlog.
    const test_support::fake_engine hung_sids;
    const test_support::fake_engine hung_influx;
    const test_support::fake_engine hung_broker;
    const auto local = [](const test_support::fake_engine& server) {
        return "127.0.0.1:" + std::to_string(server.port());
    };
    const std::vector<std::string> sharing{"--share", "99999", "--callsign", "N0CALL", "--location", "49.73145,8.95564"};
    std::vector<setting> settings{
        {"plain", {}, {}},
        {"--history", {"--history", "history.csv"}, {}},
        {"--history --page", {"--history", "history.csv", "--page", "tm.html"}, {}},
        {"--share, server hung", sharing, {}},
        {"--influx, server hung", {"--influx", "http://" + local(hung_influx) + "/write?db=x"}, {}},
        {"--mqtt, broker hung", {"--mqtt", "mqtt://" + local(hung_broker)}, {}},
    };
    settings[3].options.insert(settings[3].options.end(), {"--share-url", "http://" + local(hung_sids) + "/api/telemetry/"});

    std::unique_ptr<local_servers> servers;
    if (local_servers::installed()) {
        servers = std::make_unique<local_servers>();
    } else {
        std::cout << "Mosquitto or InfluxDB missing (scripts/install-deps servers): no local servers\n";
    }
    std::vector<std::string> everything;
    if (servers) {
        everything = {"--history", "history.csv", "--page", "tm.html", "--status", "status.json", "--metrics",
                      "decoder.prom", "--share-url", servers->sids_url(), "--influx",
                      servers->influx_url("everything"), "--mqtt", servers->mqtt_url(), "--mqtt-topic",
                      "bench/everything"};
        everything.insert(everything.end(), sharing.begin(), sharing.end());
        settings.push_back({"every output", everything, {}});
        const auto* held = servers.get();
        settings.push_back({"--mqtt, local broker",
                            {"--mqtt", servers->mqtt_url(), "--mqtt-topic", local_servers::alone_topic},
                            [held] { return held->published(); }});
        settings.push_back({"--influx, local InfluxDB",
                            {"--influx", servers->influx_url("alone")},
                            [held] { return held->points("alone", "qx7t"); }});
    }
    // The described satellites: the same burst with a satellite's frame before each
    // telemetry frame, against the same floor (the report is rewritten for telemetry
    // alone). The files' outputs with none, one and three of them named, for what each
    // satellite adds to the memory; every output with all three, for the pace.
    const std::vector<std::string> files{"--history", "history.csv", "--page",    "tm.html",
                                         "--status",  "status.json", "--metrics", "decoder.prom"};
    for (const std::size_t named : {0U, 1U, 3U}) {
        auto options = files;
        if (named > 0) options.insert(options.end(), {"--satellites", satellites_file(folder.path(), named).string()});
        const auto name = named == 0   ? std::string("files, no satellite named")
                          : named == 1 ? std::string("files, 1 satellite named")
                                       : "files, " + std::to_string(named) + " satellites named";
        settings.push_back({name, options, {}, true});
    }
    if (servers) {
        auto options = everything;
        options.insert(options.end(), {"--satellites", satellites_file(folder.path(), 3).string()});
        settings.push_back({"every output, 3 satellites", options, {}, true});
    }

    if (!only.empty()) {
        std::erase_if(settings, [&chosen](const setting& one) { return !chosen(one.name); });
        if (settings.empty()) {
            std::cerr << "no case named " << argv[5] << (servers ? "" : " (the local servers are missing)") << '\n';
            return 2;
        }
    }

    std::vector<variant> runs;
    for (const auto& [name, options, delivered, described] : settings) {
        variant run{name, folder.path() / ("decoder" + std::to_string(runs.size())), {}, {}, delivered, described};
        if (!start(run, decoder_path, options)) {
            std::cerr << "the decoder (" << name << ") did not connect\n";
            return 1;
        }
        if (run.delivered) run.delivered_before = run.delivered();
        runs.push_back(std::move(run));
    }

    // The disk's flush time drifts from second to second: each round times each way of
    // running the program and then the floor back to back, and each ratio is taken
    // round by round.
    seconds floor{1e9};
    for (int round = 0; round < rounds; ++round) {
        const std::uint32_t first = static_cast<std::uint32_t>(round) * frames + 1;
        const auto burst = burst_of(first, frames);
        const bool any_described =
            std::any_of(runs.begin(), runs.end(), [](const variant& run) { return run.described; });
        const auto described_burst = any_described ? burst_of(first, frames, true) : fixtures::bytes{};
        const auto delivered_burst = burst_of(first, delivered_frames);
        const std::string last_report = report_of(counted_block(first + frames - 1));
        for (auto& run : runs) {
            if (run.delivered) {
                const auto took = time_delivery(run, delivered_burst, delivered_frames);
                if (!took) {
                    std::cerr << "the server never held the burst (" << run.name << ")\n";
                    return 1;
                }
                run.best = std::min(run.best, *took);
                run.ratios.push_back(delivered_frames / took->count());
                continue;
            }
            const auto program_round = time_burst(run, run.described ? described_burst : burst, last_report);
            if (!program_round) {
                std::cerr << "the last report never came (" << run.name << ")\n";
                return 1;
            }
            const seconds floor_round = floor_time(folder.path() / "floor", last_report, frames);
            run.best = std::min(run.best, *program_round);
            floor = std::min(floor, floor_round);
            run.ratios.push_back(100.0 * floor_round.count() / program_round->count());
        }
    }
    for (auto& run : runs) {
        std::sort(run.ratios.begin(), run.ratios.end());
        run.peak_kib = peak_resident_kib(run.decoder->pid());
        run.private_kib = private_kib(run.decoder->pid());
        run.decoder->stop();
    }

    // Start times again, each in a fresh folder: from the fork to the engine's request.
    constexpr int starts = 5;
    std::vector<std::pair<std::string, std::vector<double>>> start_times;
    for (const auto& [name, options] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"plain", {}}, {"every output", everything}}) {
        if (name == "every output" && !servers) continue;
        if (!chosen(name)) continue;
        auto& times = start_times.emplace_back(name, std::vector<double>{}).second;
        for (int n = 0; n < starts; ++n) {
            variant run{name, folder.path() / ("start-" + std::to_string(start_times.size()) + "-" + std::to_string(n))};
            if (!start(run, decoder_path, options)) {
                std::cerr << "the decoder (" << name << ") did not connect\n";
                return 1;
            }
            times.push_back(1000 * run.start.count());
            run.decoder->stop();
        }
    }

    std::printf(
        "frames %u, best of %d rounds; decoder / floor: median of the rounds (their range)\n"
        "[+]: %u frames more in the burst, of the three described satellites\n",
        frames, rounds, frames);
    if (floor.count() < 1e9)
        std::printf("floor, report rewrite only  %8.0f frames/s  (%.3f s)\n", frames / floor.count(), floor.count());
    for (const auto& run : runs) {
        if (run.delivered) continue;
        std::printf("decoder %-28s %s %8.0f frames/s  (%.3f s)  %6.1f %% of the floor (%.1f %% to %.1f %%)\n",
                    run.name.c_str(), run.described ? "[+]" : "   ", frames / run.best.count(), run.best.count(),
                    run.ratios[run.ratios.size() / 2], run.ratios.front(), run.ratios.back());
    }
    for (const auto& run : runs) {
        if (!run.delivered) continue;
        std::printf("delivered %u frames, %-24s  best %6.0f frames/s, median %6.0f (%.0f to %.0f)\n",
                    delivered_frames, run.name.c_str(), delivered_frames / run.best.count(),
                    run.ratios[run.ratios.size() / 2], run.ratios.front(), run.ratios.back());
    }
    for (const auto& run : runs) {
        std::printf("memory %-28s  peak resident %6ld KiB, private %6ld KiB, started in %.1f ms\n", run.name.c_str(),
                    run.peak_kib, run.private_kib, 1000 * run.start.count());
    }
    for (const auto& [name, times] : start_times) {
        const auto [least, most] = std::minmax_element(times.begin(), times.end());
        std::printf("start %-24s  median %.1f ms of %d (%.1f to %.1f), exec to the engine's request\n",
                    name.c_str(), median(times), starts, *least, *most);
    }
    return 0;
}

}  // namespace

// A server that does not start, or an argument that is no number, ends the run with
// its reason.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "pipeline_bench: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "pipeline_bench: failed\n";
    }
    return 1;
}
