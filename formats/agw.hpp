#pragma once
// The AGWPE TCP/IP interface as far as a monitoring client needs it: the 36-byte
// header, the raw-frame request, and the splitting of the engine's byte stream into
// whole messages whatever way TCP cuts it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace formats::agw {

inline constexpr std::size_t header_size = 36;
inline constexpr std::size_t data_length_offset = 28;
// Dire Wolf's largest message carries 2,124 bytes; a length beyond this means the
// stream is not AGWPE or has lost step, and must not size any buffer.
inline constexpr std::uint32_t max_data_length = 65536;

// A header alone with data kind 'k': the engine toggles raw-frame monitoring for
// this connection.
std::array<std::uint8_t, header_size> monitoring_request();

// The whole size of the message at the start of `stream` (header plus data), or 0
// while its header is still incomplete. Above header_size + max_data_length when
// the header announces too much data.
std::size_t message_size(std::span<const std::uint8_t> stream);

// Splits one connection's stream into messages. Bytes of a message that has not
// fully arrived are kept until the rest comes; everything else is handed on in place.
class framer {
public:
    // Calls on_message(span) for each whole message, in order. Returns false when a
    // header announces an impossible length: the stream cannot be trusted any more.
    template <class OnMessage>
    bool feed(std::span<const std::uint8_t> bytes, OnMessage&& on_message);

    [[nodiscard]] std::size_t pending() const { return pending_.size(); }
    // The first byte of the message whose length was impossible, once feed() refused
    // one: 0xC0 (FEND) is how a KISS frame begins.
    [[nodiscard]] std::uint8_t refused_first_byte() const { return refused_first_byte_; }

private:
    void take(std::span<const std::uint8_t>& bytes, std::size_t count);

    std::vector<std::uint8_t> pending_;
    std::uint8_t refused_first_byte_ = 0;
};

inline constexpr std::size_t max_message_size = header_size + max_data_length;

inline void framer::take(std::span<const std::uint8_t>& bytes, std::size_t count) {
    const std::size_t n = count < bytes.size() ? count : bytes.size();
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
}

template <class OnMessage>
bool framer::feed(std::span<const std::uint8_t> bytes, OnMessage&& on_message) {
    if (!pending_.empty()) {
        if (pending_.size() < header_size) {
            take(bytes, header_size - pending_.size());
            if (pending_.size() < header_size) return true;
        }
        const std::size_t size = message_size(pending_);
        if (size > max_message_size) {
            refused_first_byte_ = pending_.front();
            return false;
        }
        take(bytes, size - pending_.size());
        if (pending_.size() < size) return true;
        on_message(std::span<const std::uint8_t>(pending_));
        pending_.clear();
    }
    for (;;) {
        const std::size_t size = message_size(bytes);
        if (size > max_message_size) {
            refused_first_byte_ = bytes.front();
            return false;
        }
        if (size == 0 || size > bytes.size()) break;
        on_message(bytes.first(size));
        bytes = bytes.subspan(size);
    }
    pending_.assign(bytes.begin(), bytes.end());
    return true;
}

// The AX.25 frame of a raw-frame message: everything after the header and the byte
// that precedes the frame; empty when the message holds none.
std::span<const std::uint8_t> ax25_frame(std::span<const std::uint8_t> message);

}  // namespace formats::agw
