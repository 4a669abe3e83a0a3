/*
 * Decides which lines are said about the engine connection, from events and times handed in; lines
 * are returned, so the caller must say them. connected() opens an unproven connection, and
 * received(), time_passed() or lost() may prove it, which also forgets the last failure. Failed
 * attempts and connections that end unproven go through say_once(), which holds back repeats.
 */
#include "sources/connection_policy.hpp"

#include <algorithm>
#include <utility>

namespace sources {

namespace {

// Enough of what a stranger sent to recognise it (an SSH or HTTP banner), printable.
constexpr std::size_t shown_bytes = 24;

std::string printable(std::span<const std::uint8_t> bytes) {
    std::string text;
    // first() must not be asked for more than the span holds, hence the min().
    for (const auto byte : bytes.first(std::min(bytes.size(), shown_bytes)))
        text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
    return text;
}

std::string trying_again() { return "; trying again every " + std::to_string(retry_seconds) + " seconds"; }

}  // namespace

connection_policy::connection_policy(std::string engine, std::function<std::string(std::uint8_t)> hint)
    : engine_(std::move(engine)), hint_(std::move(hint)) {}

void connection_policy::connected(std::string announcement, steady::time_point now) {
    announcement_ = std::move(announcement);
    connected_at_ = now;
    proven_ = false;
    first_bytes_.clear();
    first_byte_.reset();
}

std::optional<std::string> connection_policy::prove() {
    if (proven_) return std::nullopt;
    // A connection is proved once. Forgetting the last failure lets the same failure be said again
    // after a connection that worked.
    proven_ = true;
    last_kind_ = failure::none;
    last_failure_.clear();
    if (announcement_.empty()) return std::nullopt;
    return std::exchange(announcement_, {});
}

std::optional<std::string> connection_policy::received(std::span<const std::uint8_t> bytes, std::size_t messages) {
    if (messages > 0) return prove();
    // The raw byte is kept for the hint because the printable text loses it: 0xC0 becomes a dot
    // there.
    if (!proven_ && !first_byte_ && !bytes.empty()) first_byte_ = bytes.front();
    // The limit is tested before appending, so pieces of 10 and 30 bytes leave 10 + 24 = 34
    // characters.
    if (!proven_ && first_bytes_.size() < shown_bytes) first_bytes_ += printable(bytes);
    return std::nullopt;
}

// Lasting proves an engine that has nothing to say yet, not a stranger that spoke.
std::optional<steady::time_point> connection_policy::settles_at() const {
    if (proven_ || !first_bytes_.empty()) return std::nullopt;
    return connected_at_ + settle_time;
}

std::optional<std::string> connection_policy::time_passed(steady::time_point now) {
    const auto settles = settles_at();
    if (!settles || now < *settles) return std::nullopt;
    return prove();
}

std::optional<std::string> connection_policy::say_once(failure kind, std::string line) {
    // A stranger's banner differs from one connection to the next: the kind is what counts.
    if (kind == last_kind_ && (kind != failure::attempt || line == last_failure_)) return std::nullopt;
    last_kind_ = kind;
    last_failure_ = line;
    return line;
}

std::optional<std::string> connection_policy::lost(ending how, const std::string& detail, steady::time_point now) {
    // The settle time may have run out since the last time_passed(), so it is checked once more.
    // The announcement this releases is dropped, as the connection is already gone.
    if (const auto settles = settles_at(); settles && now >= *settles) static_cast<void>(prove());
    if (proven_) {
        switch (how) {
        case ending::closed: return "Connection to the packet engine lost: closed by the engine";
        case ending::failed: return "Connection to the packet engine lost: " + detail;
        case ending::garbled: return detail;
        }
    }
    proven_ = true;  // nothing more to prove: the next connection starts afresh
    announcement_.clear();
    if (first_bytes_.empty() && how != ending::garbled) {
        return say_once(failure::closed_at_once, "The packet engine at " + engine_ +
                        " closed the connection at once, before sending anything (it may serve no more clients)" +
                        trying_again());
    }
    // Calling an empty std::function throws, so hint_ is tested before use.
    std::string hint = hint_ && first_byte_ ? hint_(*first_byte_) : std::string();
    if (!hint.empty()) hint = ": " + hint;
    return say_once(failure::foreign, "What the peer at " + engine_ + " sent looks like no packet engine (it began \"" +
                                          first_bytes_ + "\")" + hint + trying_again());
}

std::optional<std::string> connection_policy::attempt_failed(const std::string& reason) {
    return say_once(failure::attempt, "Cannot reach the packet engine at " + engine_ + ": " + reason + trying_again());
}

}  // namespace sources
