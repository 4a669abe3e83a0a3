#pragma once
// KISS as TNCs, soft modems and satellite decoders speak it over TCP and write it to
// files: frames between FEND bytes, with FEND and FESC inside escaped; a first byte
// holding port (high nibble) and command (low nibble). Pure code over byte spans,
// fed whatever pieces a socket or a file read returns.

#include "core/frame.hpp"
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace formats::kiss {

inline constexpr std::uint8_t fend = 0xC0;
inline constexpr std::uint8_t fesc = 0xDB;
inline constexpr std::uint8_t tfend = 0xDC;
inline constexpr std::uint8_t tfesc = 0xDD;

inline constexpr std::uint8_t data_command = 0;
// gr-satellites' reception time ahead of each data frame: 8 bytes, big-endian Unix ms.
inline constexpr std::uint8_t time_command = 9;
inline constexpr std::size_t time_size = 8;

// The longest AX.25 frame taken. Dire Wolf's largest is about 2,100 bytes and TNCs
// stop far below; twice that still costs little, and a stream that has lost its FENDs
// cannot make the buffer grow beyond it.
inline constexpr std::size_t max_frame_size = 4096;
// Unescaped, a KISS frame also holds its command byte.
inline constexpr std::size_t max_kiss_frame_size = 1 + max_frame_size;

// Times a four-digit ISO year can write: later ones are not taken as times.
inline constexpr core::received_time latest_time{std::chrono::milliseconds{253'402'300'799'999}};

enum class fault : std::uint8_t {
    outside_frame,  // bytes before the first FEND of a stream
    bad_escape,     // FESC followed by anything but TFEND or TFESC
    oversize,       // a frame longer than max_kiss_frame_size
};

// Splits a stream into unescaped frames. Only the frame still arriving is kept
// between feeds. A broken frame is dropped and reading goes on from the next FEND.
class deframer {
public:
    // Calls on_frame(span) for each whole non-empty frame, command byte first, and
    // on_fault(fault, offset) once for each broken stretch, with the stream offset
    // (counted over all feeds) of the byte that broke it.
    template <class OnFrame, class OnFault>
    void feed(std::span<const std::uint8_t> bytes, OnFrame&& on_frame, OnFault&& on_fault);

    // Unescaped bytes of the frame still arriving.
    [[nodiscard]] std::size_t pending() const { return frame_.size(); }
    // Bytes fed so far.
    [[nodiscard]] std::uint64_t offset() const { return offset_; }

private:
    enum class state : std::uint8_t { before_first, in_frame, escape, dropping };

    template <class OnFault>
    bool append(std::span<const std::uint8_t> run, std::uint64_t at, OnFault& on_fault);

    std::vector<std::uint8_t> frame_;
    std::uint64_t offset_ = 0;
    state state_ = state::before_first;
};

template <class OnFault>
bool deframer::append(std::span<const std::uint8_t> run, std::uint64_t at, OnFault& on_fault) {
    if (run.size() > max_kiss_frame_size - frame_.size()) {
        on_fault(fault::oversize, at + (max_kiss_frame_size - frame_.size()));
        frame_.clear();
        state_ = state::dropping;
        return false;
    }
    frame_.insert(frame_.end(), run.begin(), run.end());
    return true;
}

template <class OnFrame, class OnFault>
void deframer::feed(std::span<const std::uint8_t> bytes, OnFrame&& on_frame, OnFault&& on_fault) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t byte = bytes[i];
        const std::uint64_t at = offset_ + i;
        switch (state_) {
        case state::before_first:
            if (byte == fend) {
                state_ = state::in_frame;
            } else {
                on_fault(fault::outside_frame, at);
                state_ = state::dropping;
            }
            ++i;
            break;
        case state::dropping: {
            const auto next = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), fend);
            i = static_cast<std::size_t>(next - bytes.begin());
            if (i < bytes.size()) {
                state_ = state::in_frame;
                ++i;
            }
            break;
        }
        case state::escape: {
            const bool known = byte == tfend || byte == tfesc;
            if (known) {
                const std::uint8_t plain = byte == tfend ? fend : fesc;
                if (append(std::span(&plain, 1), at, on_fault)) state_ = state::in_frame;
                ++i;
            } else {
                on_fault(fault::bad_escape, at);
                frame_.clear();
                // A FEND here still opens the next frame.
                state_ = state::dropping;
            }
            break;
        }
        case state::in_frame: {
            // Plain bytes are copied a run at a time.
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(i);
            const auto special = std::find_if(from, bytes.end(), [](std::uint8_t b) { return b == fend || b == fesc; });
            const auto run = static_cast<std::size_t>(special - from);
            // Too long: the dropping state looks for the next FEND from here.
            if (!append(bytes.subspan(i, run), at, on_fault)) break;
            i += run;
            if (i == bytes.size()) break;
            if (bytes[i] == fend) {
                if (!frame_.empty()) on_frame(std::span<const std::uint8_t>(frame_));
                frame_.clear();
            } else {
                state_ = state::escape;
            }
            ++i;
            break;
        }
        }
    }
    offset_ += bytes.size();
}

// KISS frames as AX.25 frames with their reception times: gr-satellites' time frame
// dates the next data frame only; other commands are ignored. The same for a TCP
// stream and a file: both are bytes in order.
class reader {
public:
    // Calls on_data(ax25, std::optional<received_time>) for each data frame (command 0,
    // any port; the frame without FCS) and on_fault as the deframer does.
    template <class OnData, class OnFault>
    void feed(std::span<const std::uint8_t> bytes, OnData&& on_data, OnFault&& on_fault) {
        deframer_.feed(
            bytes,
            [&](std::span<const std::uint8_t> frame) {
                ++whole_frames_;
                const auto command = static_cast<std::uint8_t>(frame[0] & 0x0FU);
                if (command == data_command) {
                    on_data(frame.subspan(1), std::exchange(next_time_, std::nullopt));
                } else if (command == time_command && frame.size() == 1 + time_size) {
                    next_time_ = time_of(frame.subspan<1, time_size>());
                }
            },
            on_fault);
    }

    [[nodiscard]] const deframer& frames() const { return deframer_; }
    // Whole frames of any command so far: each shows a peer that speaks KISS.
    [[nodiscard]] std::uint64_t whole_frames() const { return whole_frames_; }

    // The time in a time frame, or none when it lies beyond latest_time.
    static std::optional<core::received_time> time_of(std::span<const std::uint8_t, time_size> bytes);

private:
    deframer deframer_;
    std::optional<core::received_time> next_time_;
    std::uint64_t whole_frames_ = 0;
};

}  // namespace formats::kiss
