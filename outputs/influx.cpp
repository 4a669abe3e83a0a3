#include "outputs/influx.hpp"

#include "formats/fields.hpp"

#include <utility>
#include <vector>

namespace outputs {

namespace {

class influx_target final : public http_target {
public:
    influx_target(formats::influx_settings settings, std::string version, http_poster post)
        : http_target(std::move(post)), settings_(std::move(settings)), version_(std::move(version)) {}

    [[nodiscard]] std::size_t batch_size() const override { return influx_batch_points; }

    [[nodiscard]] platform::http_request request(
        std::span<const formats::journal_lines::record> frames) const override {
        platform::http_request request;
        request.url = settings_.url;
        request.content_type = "text/plain; charset=utf-8";
        request.user_agent = "decoder/" + version_;
        request.ca_file = settings_.ca_file;
        if (!settings_.token.empty()) request.authorization = "Token " + settings_.token;
        std::vector<std::uint8_t> bytes;
        bool reserved = false;
        for (const auto& frame : frames) {
            // The journal's checksum vouches for the hex; a frame that still fails makes no point.
            if (formats::read_hex(frame.hex, bytes) != formats::hex_fault::none) continue;
            formats::append_influx_point(request.body, settings_, bytes, frame.received);
            // Points are all about as long: a batch's body is made once, not grown by
            // doubling, which would hold up to three times its size for a moment.
            if (!reserved && !request.body.empty()) {
                request.body.reserve((request.body.size() + request.body.size() / 8) * frames.size());
                reserved = true;
            }
        }
        return request;
    }

private:
    formats::influx_settings settings_;
    std::string version_;
};

}  // namespace

std::unique_ptr<forwarder> make_influx(platform::file_system& files, const influx_options& options, http_poster post) {
    forwarder_options forwarding;
    forwarding.name = "influx";
    forwarding.url = formats::shown_influx_url(options.settings.url);  // only ever shown: requests take the target's
    forwarding.words = {"InfluxDB", "InfluxDB at ", "for InfluxDB", "written to InfluxDB"};
    forwarding.distinct_times = true;
    forwarding.shown = {"influx", "influx", "InfluxDB", "written to InfluxDB"};
    auto target = std::make_unique<influx_target>(options.settings, options.version, std::move(post));
    return make_forwarder(files, options, std::move(forwarding), std::move(target));
}

}  // namespace outputs
