// The decoder and a fake engine on two hosts of their own: network namespaces joined
// by a veth pair, made and deleted by the test (which needs root). Nothing is added
// to the machine's own namespace.

#include "support/fake_engine.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using test_support::fake_engine;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace, deleted with everything in it when it goes.
class netns {
public:
    explicit netns(std::string name) : name_(std::move(name)) {
        made_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up");
    }
    ~netns() { gone(); }
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;

    void gone() {
        if (made_) run("ip netns del " + name_);
        made_ = false;
    }
    bool made() const { return made_; }
    const std::string& name() const { return name_; }

    // A fake engine listening on `address` inside this namespace: sockets stay in the
    // namespace of the thread that made them.
    std::unique_ptr<fake_engine> engine(const char* address, std::uint16_t port = 0) const {
        std::unique_ptr<fake_engine> made;
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
            ::close(fd);
            made = std::make_unique<fake_engine>(port, address);
        }).join();
        return made;
    }

private:
    std::string name_;
    bool made_ = false;
};

// Joins two namespaces with a veth pair and gives each end its address.
bool link(const netns& a, const std::string& a_device, const char* a_address, const netns& b,
          const std::string& b_device, const char* b_address) {
    return run("ip -n " + a.name() + " link add " + a_device + " type veth peer name " + b_device + " netns " +
               b.name()) &&
           run("ip -n " + a.name() + " addr add " + a_address + "/24 dev " + a_device) &&
           run("ip -n " + b.name() + " addr add " + b_address + "/24 dev " + b_device) &&
           run("ip -n " + a.name() + " link set " + a_device + " up") &&
           run("ip -n " + b.name() + " link set " + b_device + " up");
}



// The engine's host loses its link and power: no FIN, no RST, ever. The decoder finds
// out by keepalive alone, and reaches the engine once a host with its address is back.
TEST(Network, AVanishedEngineHostIsNoticedAndItsSuccessorReached) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string prefix = "dect" + std::to_string(::getpid());
    netns station(prefix + "s");
    netns first_host(prefix + "a");
    if (!station.made() || !first_host.made()) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(link(station, "dec0", "198.51.100.1", first_host, "eng0", "198.51.100.2"));
    auto engine = first_host.engine("198.51.100.2");
    ASSERT_TRUE(engine);
    const std::uint16_t port = engine->port();

    test_support::temp_dir folder;
    test_support::decoder_process decoder(folder.path(), {"--keepalive", "6", "198.51.100.2", std::to_string(port)},
                                          {"ip", "netns", "exec", station.name()});
    ASSERT_TRUE(engine->accept(10s));
    ASSERT_EQ(engine->read(36, 10s), test_support::monitoring_request());
    engine->send(fixtures::counted_message(1));
    const auto report = folder.path() / "tm.tmp";
    ASSERT_EQ(test_support::wait_file(report, fixtures::counted_report(1), 10s), fixtures::counted_report(1));

    // Idle but alive for longer than the keepalive time: the connection stays, and
    // nothing but the request ever goes to the engine.
    EXPECT_TRUE(engine->read(1, 9s).empty());
    EXPECT_EQ(decoder.console().find("lost"), std::string::npos) << decoder.console();

    ASSERT_TRUE(run("ip -n " + first_host.name() + " link set eng0 down"));
    engine.reset();
    // The cable goes with the host: a namespace outlives its deletion while the dead
    // engine's closed socket still waits on its FIN.
    ASSERT_TRUE(run("ip -n " + first_host.name() + " link del eng0"));
    first_host.gone();
    EXPECT_TRUE(decoder.wait_console("Connection to the packet engine lost: ", 30s)) << decoder.console();

    netns second_host(prefix + "b");
    ASSERT_TRUE(second_host.made());
    ASSERT_TRUE(link(station, "dec1", "198.51.100.1", second_host, "eng1", "198.51.100.2"));
    engine = second_host.engine("198.51.100.2", port);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->accept(20s)) << decoder.console();
    ASSERT_EQ(engine->read(36, 10s), test_support::monitoring_request());
    engine->send(fixtures::counted_message(2));
    EXPECT_EQ(test_support::wait_file(report, fixtures::counted_report(2), 10s), fixtures::counted_report(2));
    EXPECT_TRUE(decoder.running());
    decoder.stop();
}

// A resolver that never answers (its host swallows every query) must not hold a stop
// up: the program ends within a second by the signal, and says nothing false about
// the name. The resolver is set for the test's namespace alone (/etc/netns/NAME).
TEST(Network, AStopDuringNameResolutionEndsAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string prefix = "decr" + std::to_string(::getpid());
    netns station(prefix + "s");
    netns resolver_host(prefix + "r");
    if (!station.made() || !resolver_host.made()) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(link(station, "dec0", "198.51.100.1", resolver_host, "dns0", "198.51.100.53"));
    // Queries reach a socket that never reads them: no answer, and no refusal either.
    int silent = -1;
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + resolver_host.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, "198.51.100.53", &address.sin_addr);
        if (::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) silent = -1;
    }).join();
    ASSERT_GE(silent, 0);
    struct close_socket {
        int fd;
        ~close_socket() { ::close(fd); }
    } closed{silent};
    const std::filesystem::path settings = "/etc/netns/" + station.name();
    std::filesystem::create_directories(settings);
    struct remove_settings {
        std::filesystem::path folder;
        ~remove_settings() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removed{settings};
    std::ofstream(settings / "resolv.conf") << "nameserver 198.51.100.53\noptions timeout:30 attempts:3\n";

    for (const int signal : {SIGTERM, SIGINT}) {
        test_support::temp_dir folder;
        test_support::decoder_process decoder(folder.path(), {"engine.invalid-station.example", "8000"},
                                              {"ip", "netns", "exec", station.name()});
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(decoder.running()) << decoder.console();
        decoder.signal(signal);
        const auto signalled = test_support::clock::now();
        EXPECT_EQ(decoder.wait_exit(40s), 128 + signal);
        EXPECT_LT(test_support::clock::now() - signalled, 1s) << "waited for the resolver";
        EXPECT_EQ(decoder.console(), "") << "nothing false about the name";
    }
}

}  // namespace
