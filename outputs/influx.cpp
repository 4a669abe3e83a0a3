#include "outputs/influx.hpp"

#include "core/selection.hpp"
#include "formats/fields.hpp"
#include "outputs/satellites.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace outputs {

namespace {

// A named satellite's series: its measurement (the NORAD ID) and decoder tag.
struct satellite_series {
    std::string measurement;
    std::string decoder;
};

class influx_target final : public http_target {
public:
    influx_target(formats::influx_settings settings, std::string version,
                  std::shared_ptr<const satellite_catalogue> satellites, http_poster post)
        : http_target(std::move(post)),
          settings_(std::move(settings)),
          version_(std::move(version)),
          satellites_(std::move(satellites)) {
        if (!satellites_ || satellites_->empty()) return;
        readers_.emplace(*satellites_);
        for (const auto& satellite : satellites_->satellites()) {
            series_.push_back({std::to_string(satellite.settings.norad),
                               formats::influx_decoder_name(satellite.settings.description)});
        }
    }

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
            append_point(request.body, bytes, frame.received);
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
    // The frame told apart again, as the station did when it came: QX7T's, a named
    // satellite's (read once more with its description), or nobody's (a journal from
    // a run with other satellites), which makes no point.
    void append_point(std::string& body, std::span<const std::uint8_t> bytes, core::received_time received) const {
        const auto owner =
            satellites_ ? satellites_->owner(bytes)
                        : core::owner{core::select(bytes) == core::selected::telemetry ? core::owner::kind::qx7t
                                                                                       : core::owner::kind::nobody};
        if (owner.is == core::owner::kind::qx7t) {
            formats::append_influx_point(body, settings_, bytes, received, scratch_);
        } else if (owner.is == core::owner::kind::satellite && readers_) {
            const auto& satellite = satellites_->satellites()[owner.satellite].settings;
            const auto& series = series_[owner.satellite];
            formats::append_influx_point(body, settings_, {series.measurement, satellite.name, series.decoder},
                                         readers_->decode(bytes, owner.satellite), received);
        }
    }

    formats::influx_settings settings_;
    std::string version_;
    std::shared_ptr<const satellite_catalogue> satellites_;
    std::vector<satellite_series> series_;  // by the catalogue's index
    // Requests are made one at a time, on the thread that sends them: these are kept
    // from batch to batch, so that a point is made without allocating.
    mutable std::optional<satellite_readers> readers_;
    mutable core::decoded scratch_;
};

}  // namespace

std::unique_ptr<forwarder> make_influx(platform::file_system& files, const influx_options& options, http_poster post) {
    forwarder_options forwarding;
    forwarding.name = "influx";
    forwarding.url = formats::shown_influx_url(options.settings.url);  // only ever shown: requests take the target's
    forwarding.words = {"InfluxDB", "InfluxDB at ", "for InfluxDB", "written to InfluxDB"};
    forwarding.distinct_times = true;
    // A frame its description cannot read holds no value to write.
    forwarding.described = described_frames::readable;
    forwarding.shown = {"influx", "influx", "InfluxDB", "written to InfluxDB"};
    auto target =
        std::make_unique<influx_target>(options.settings, options.version, options.satellites, std::move(post));
    return make_forwarder(files, options, std::move(forwarding), std::move(target));
}

}  // namespace outputs
