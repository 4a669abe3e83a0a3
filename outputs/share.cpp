#include "outputs/share.hpp"

#include "formats/fields.hpp"
#include "outputs/satellites.hpp"

#include <string_view>
#include <utility>

namespace outputs {

namespace {

// "%3A" and "+" of a form body as the characters they stand for.
std::string form_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

class sids_target final : public http_target {
public:
    sids_target(formats::share_settings settings, std::string version, std::string shown_url,
                std::shared_ptr<const satellite_catalogue> satellites, http_poster post)
        : http_target(std::move(post)),
          settings_(std::move(settings)),
          version_(std::move(version)),
          shown_url_(std::move(shown_url)),
          satellites_(std::move(satellites)) {}

    [[nodiscard]] platform::http_request request(
        std::span<const formats::journal_lines::record> frames) const override {
        const auto& frame = frames.front();
        platform::http_request request;
        request.url = settings_.url;
        request.content_type = "application/x-www-form-urlencoded";
        request.body = formats::form_body(settings_, norad_id(frame), frame.received, frame.hex, version_);
        request.user_agent = "decoder/" + version_;
        request.ca_file = settings_.ca_file;
        return request;
    }

    // Each field readable on a line of its own, then the body exactly as it would go.
    void show_request(const formats::journal_lines::record& frame, core::lines& said) const override {
        const auto body = formats::form_body(settings_, norad_id(frame), frame.received, frame.hex, version_);
        said.push_back("Would share: POST " + shown_url_);
        std::string_view rest(body);
        while (!rest.empty()) {
            const auto end = rest.find('&');
            const auto field = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            const auto equals = field.find('=');
            if (equals == std::string_view::npos) continue;
            said.push_back("  " + form_decoded(field.substr(0, equals)) + ": " + form_decoded(field.substr(equals + 1)));
        }
        said.push_back("  body: " + body);
    }

private:
    // A named satellite's frame goes under its own NORAD ID, QX7T's under --share's.
    [[nodiscard]] std::uint32_t norad_id(const formats::journal_lines::record& frame) const {
        if (!satellites_ || satellites_->empty()) return settings_.norad_id;
        std::vector<std::uint8_t> bytes;
        if (formats::read_hex(frame.hex, bytes) != formats::hex_fault::none) return settings_.norad_id;
        const auto owner = satellites_->owner(bytes);
        if (owner.is != core::owner::kind::satellite) return settings_.norad_id;
        return satellites_->satellites()[owner.satellite].settings.norad;
    }

    formats::share_settings settings_;
    std::string version_;
    std::string shown_url_;
    std::shared_ptr<const satellite_catalogue> satellites_;
};

}  // namespace

std::unique_ptr<forwarder> make_share(platform::file_system& files, const share_options& options, http_poster post) {
    forwarder_options forwarding;
    forwarding.name = "share";
    forwarding.url = options.settings.url;
    forwarding.words = {"Sharing", "Sharing with ", "to share", "shared"};
    forwarding.active = !options.replay || options.settings.replayed;
    forwarding.inactive_line =
        "Frames from a replay are not shared: --share-replayed shares those whose reception time is known";
    forwarding.dry_run = options.settings.dry_run;
    // SatNOGS DB decodes a frame itself: one its description here cannot read goes too.
    forwarding.described = described_frames::all;
    forwarding.shown = {"share", "sharing", "Sharing", "shared"};
    auto target = std::make_unique<sids_target>(options.settings, options.version, shown_url(options.settings.url),
                                                options.satellites, std::move(post));
    return make_forwarder(files, options, std::move(forwarding), std::move(target));
}

}  // namespace outputs
