/*
 * Reads, validates and prints the client configuration. A file path goes through read_text_file (a
 * size-bounded raw read with a UTF-8 check), then the generic document reader, then
 * BasaltConfig::validate, which runs each section's own check in turn and stops at the first
 * error. from_json logs the full error chain before handing the result back. to_string builds a
 * one-line nested "Name { field: value }" text through StructText and one text overload per field
 * type, and the read_value overloads list the keys and fields each struct hands to
 * config::read_fields.
 */
#include "client/basalt_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "common/logging.h"
#include "common/utf8.h"
#include "config/number_text.h"
#include "dds/frame_publisher.h"
#include "transport/socket_address.h"

namespace pelion::client {
namespace {

const log::Logger logger{"basalt_client::basalt_config"};

// Inclusive upper bound for sdl.timeout_sec in SdlConfig::validate: 30.0 passes, 30.5 is refused.
constexpr float kMaxSdlTimeoutSec = 30.0f;
// Far beyond any configuration; keeps a path such as /dev/zero from exhausting memory.
constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The whole file as UTF-8 text.
Result<std::string> read_text_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec from another thread while
    // the file is open. An open failure becomes the errno text alone; load adds the file name as
    // context.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(transport::os_error_text(errno));
    std::string text;
    char buffer[16384];
    int error = 0;
    // Reads in 16 KiB chunks until read returns 0 at end of file; a read cut short by a signal
    // (EINTR) is simply retried.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved here because the close that follows may overwrite it.
            error = errno;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Stops once the text passes the limit, so at most the limit plus one buffer (16 MiB + 16
        // KiB) is ever held, and an endless source such as /dev/zero ends here.
        if (text.size() > kMaxConfigFileBytes) break;
    }
    ::close(fd);
    // A read error takes precedence over the size check; the descriptor is closed on every path
    // before either error is returned.
    if (error != 0) return Error(transport::os_error_text(error));
    // Only text beyond the limit is refused: a file of exactly 16 MiB is accepted.
    if (text.size() > kMaxConfigFileBytes)
        return Error::format("file is larger than {} bytes", kMaxConfigFileBytes);
    // The encoding check comes last, so it never scans text that is already refused for its size.
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
    return text;
}

// Each step wraps its error with context naming the path; a validation error is returned as it
// stands.
Result<BasaltConfig> load(const std::filesystem::path& path) {
    PELION_TRY(std::string text, read_text_file(path).context(
                                     fmt::format("Failed to read config file: {}", path.string())));
    PELION_TRY(BasaltConfig config, config::read_document<BasaltConfig>(text).context(fmt::format(
                                        "Failed to parse config file: {}", path.string())));
    PELION_TRY_STATUS(config.validate());
    return config;
}

// Printed form: "Name { field: value, ... }", floats always with a decimal point, optional
// values as Some(..) or None, texts quoted.
class StructText {
  public:
    // The text starts as "Name {"; each field call adds its own leading separator, and done closes
    // the braces.
    explicit StructText(std::string_view name) : text_(fmt::format("{} {{", name)) {}

    StructText& field(std::string_view name, const std::string& value) {
        // Trace: StructText("X").field("a","1") gives "X { a: 1", then .field("b","2") gives "X {
        // a: 1, b: 2", and done() gives "X { a: 1, b: 2 }". Only the first field goes without the
        // comma.
        text_ += fmt::format("{} {}: {}", first_ ? "" : ",", name, value);
        first_ = false;
        return *this;
    }
    std::string done() const { return text_ + " }"; }

  private:
    std::string text_;
    bool first_ = true;
};

std::string text(bool value) {
    return value ? "true" : "false";
}
std::string text(std::size_t value) {
    return fmt::format("{}", value);
}
// A separate overload so that fmt prints the value as a number rather than as a character.
std::string text(std::uint8_t value) {
    return fmt::format("{}", value);
}

// Adds ".0" to whole numbers so that floats read as floats: 2 becomes "2.0" while 0.5 stays "0.5";
// non-finite values keep whatever shortest gives.
std::string text(float value) {
    std::string digits = config::shortest(value);
    if (std::isfinite(value) && digits.find('.') == std::string::npos) digits += ".0";
    return digits;
}

// Some(2.0) for a set value, None when it is empty.
std::string text(const std::optional<float>& value) {
    return value ? fmt::format("Some({})", text(*value)) : "None";
}

// A quoted, escaped JSON string on one line (indent -1); non-ASCII text is kept as it is, and
// bytes that are not valid UTF-8 are replaced instead of making dump throw.
std::string text(const std::string& value) {
    return config::Json(value).dump(-1, ' ', false, config::Json::error_handler_t::replace);
}

// Comma-separated in brackets, e.g. "[1, 2]"; an empty list gives "[]".
std::string text(const std::vector<std::uint8_t>& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// Nested structs go in as the finished text of their own StructText, giving the inner
// "MulticastReceiverConfig { ... }".
std::string text(const receiver::ReceiverConfig& c) {
    return StructText("ReceiverConfig")
        .field("multicast", StructText("MulticastReceiverConfig")
                                .field("bind_addr", text(c.multicast.bind_addr))
                                .field("group_addr", text(c.multicast.group_addr))
                                .field("interface_addr", text(c.multicast.interface_addr))
                                .done())
        .field("batch_size", text(c.batch_size))
        .field("recv_buffer_size", text(c.recv_buffer_size))
        .field("channel_capacity", text(c.channel_capacity))
        .field("use_msg_timestamp", text(c.use_msg_timestamp))
        .done();
}

std::string text(const pipeline::PeakCombineConfig& c) {
    return StructText("PeakCombineConfig")
        .field("twin_only", text(c.twin_only))
        .field("cluster_min_size", text(c.cluster_min_size))
        .field("beat_thresh_hz", text(c.beat_thresh_hz))
        .field("beat_outlier_removal", text(c.beat_outlier_removal))
        .field("snr_pre_threshold_enabled", text(c.snr_pre_threshold_enabled))
        .field("snr_pre_threshold_max_db", text(c.snr_pre_threshold_max_db))
        .field("snr_pre_threshold_min_db", text(c.snr_pre_threshold_min_db))
        .field("snr_pre_threshold_slope_db_per_hz", text(c.snr_pre_threshold_slope_db_per_hz))
        .done();
}

std::string text(const pipeline::DspConfig& c) {
    return StructText("DspConfig")
        .field("vel_corr_factor", text(c.vel_corr_factor))
        .field("bandwidth_hz", text(c.bandwidth_hz))
        .field("elevation_fov_deg", text(c.elevation_fov_deg))
        .field("peak_combine", text(c.peak_combine))
        .done();
}

std::string text(const pipeline::RdOutlierConfig& c) {
    return StructText("RdOutlierConfig")
        .field("range_thresh_min_m", text(c.range_thresh_min_m))
        .field("range_thresh_max_m", text(c.range_thresh_max_m))
        .field("doppler_thresh_min_mps", text(c.doppler_thresh_min_mps))
        .field("doppler_thresh_max_mps", text(c.doppler_thresh_max_mps))
        .field("ref_range_m", text(c.ref_range_m))
        .done();
}

std::string text(const pipeline::BoundsConfig& c) {
    return StructText("BoundsConfig")
        .field("range_min", text(c.range_min))
        .field("range_max", text(c.range_max))
        .field("doppler_min", text(c.doppler_min))
        .field("doppler_max", text(c.doppler_max))
        .field("azimuth_deg_min", text(c.azimuth_deg_min))
        .field("azimuth_deg_max", text(c.azimuth_deg_max))
        .field("elevation_deg_min", text(c.elevation_deg_min))
        .field("elevation_deg_max", text(c.elevation_deg_max))
        .done();
}

std::string text(const pipeline::SpatialOutlierConfig& c) {
    return StructText("SpatialOutlierConfig")
        .field("enabled", text(c.enabled))
        .field("min_valid_neighbors", text(c.min_valid_neighbors))
        .field("point_cluster_size", text(c.point_cluster_size))
        .field("support_threshold", text(c.support_threshold))
        .done();
}

std::string text(const pipeline::ElevationInterpConfig& c) {
    return StructText("ElevationInterpConfig")
        .field("range_threshold", text(c.range_threshold))
        .field("doppler_threshold", text(c.doppler_threshold))
        .field("missing_elevations", text(c.missing_elevations))
        .done();
}

std::string text(const pipeline::FrameAssemblerConfig& c) {
    return StructText("FrameAssemblerConfig")
        .field("filter_invalid_points", text(c.filter_invalid_points))
        .done();
}

std::string text(const EvalConfig& c) {
    return StructText("EvalConfig")
        .field("enabled", text(c.enabled))
        .field("report_dir", text(c.report_dir))
        .done();
}

std::string text(const SdlConfig& c) {
    return StructText("SdlConfig")
        .field("target_addr", text(c.target_addr))
        .field("timeout_sec", text(c.timeout_sec))
        .field("max_retries", text(c.max_retries))
        .done();
}

}  // namespace

// An absent publish section is always valid. A present one must pass its own check first and then
// needs DDS support in the build.
Status validate_publish(const std::optional<dds::PublisherConfig>& publish) {
    if (!publish) return {};
    PELION_TRY_STATUS(publish->validate());
    if (!dds::publishing_available())
        return Error("publish is configured, but this library was built without Cyclone DDS");
    return {};
}

// "Unknown" covers a value outside the two enumerators, such as one cast from an unchecked
// integer.
std::string_view to_string(StreamTransport transport) {
    switch (transport) {
        case StreamTransport::Unicast:
            return "Unicast";
        case StreamTransport::Multicast:
            return "Multicast";
    }
    return "Unknown";
}

// Only codes 0 and 1 map to a transport; any other code, e.g. 2, gives nullopt for the caller to
// refuse.
std::optional<StreamTransport> stream_transport_from_code(std::uint8_t code) {
    switch (code) {
        case 0:
            return StreamTransport::Unicast;
        case 1:
            return StreamTransport::Multicast;
        default:
            return std::nullopt;
    }
}

// The address is checked first, so when both fields are wrong only the address error is reported;
// max_retries is not limited here.
Status SdlConfig::validate() const {
    if (!transport::parse_socket_address(target_addr))
        return Error::format("invalid fpga.target_addr: '{}' (expected ip:port format)",
                             target_addr);
    // Written as "not inside" so that NaN is refused too.
    if (!(std::isfinite(timeout_sec) && timeout_sec > 0.0f && timeout_sec <= kMaxSdlTimeoutSec))
        return Error::format("invalid sdl.timeout_sec: {} (must be finite, > 0, and <= {})",
                             config::shortest(timeout_sec), config::shortest(kMaxSdlTimeoutSec));
    return {};
}

// The error is logged here with its full context chain and still returned, so a caller that also
// logs reports it twice.
Result<BasaltConfig> BasaltConfig::from_json(const std::filesystem::path& path) {
    auto config = load(path);
    if (!config) logger.error("{}", config.error().chained());
    return config;
}

// Sections are checked in this order and the first error is returned; bounds, frame_assembler and
// eval have no check here.
Status BasaltConfig::validate() const {
    PELION_TRY_STATUS(receiver.validate());
    PELION_TRY_STATUS(dsp.validate());
    PELION_TRY_STATUS(rd_outlier.validate());
    PELION_TRY_STATUS(spatial_filter.validate());
    PELION_TRY_STATUS(elevation_interp.validate());
    PELION_TRY_STATUS(sdl.validate());
    PELION_TRY_STATUS(validate_publish(publish));
    // Only a warning: this combination passes validation.
    if (observer_only && receiver.use_msg_timestamp)
        logger.warn(
            "observer_only with receiver.use_msg_timestamp on — frame timestamps come from the "
            "FPGA clock, which is only host-aligned while a primary (non-observer) client runs "
            "time-sync. Run a primary client alongside, or turn off use_msg_timestamp to stamp "
            "on the host.");
    return {};
}

std::string BasaltConfig::to_string() const {
    return StructText("BasaltConfig")
        .field("receiver", text(receiver))
        .field("dsp", text(dsp))
        .field("rd_outlier", text(rd_outlier))
        .field("bounds", text(bounds))
        .field("spatial_filter", text(spatial_filter))
        .field("elevation_interp", text(elevation_interp))
        .field("frame_assembler", text(frame_assembler))
        .field("eval", text(eval))
        .field("sdl", text(sdl))
        .field("observer_only", text(observer_only))
        .field("stream_transport", std::string(client::to_string(stream_transport)))
        .field("publish", publish ? publish->to_string() : "None")
        .done();
}

// Zero means unset: 0.0 (or -0.0, which compares equal) clears the threshold so to_string shows
// None, while any other value, negatives included, is stored, e.g. 5 shows as Some(5.0).
void BasaltConfig::set_peak_combine_beat_thresh_hz(float hz) {
    if (hz == 0.0f)
        dsp.peak_combine.beat_thresh_hz.reset();
    else
        dsp.peak_combine.beat_thresh_hz = hz;
}

// Pairs each JSON key with the member it fills, under the same names that to_string prints.
Status read_value(const config::Node& node, BasaltConfig& c) {
    return config::read_fields(
        node, "BasaltConfig",
        {config::field("receiver", c.receiver), config::field("dsp", c.dsp),
         config::field("rd_outlier", c.rd_outlier), config::field("bounds", c.bounds),
         config::field("spatial_filter", c.spatial_filter),
         config::field("elevation_interp", c.elevation_interp),
         config::field("frame_assembler", c.frame_assembler), config::field("eval", c.eval),
         config::field("sdl", c.sdl), config::field("observer_only", c.observer_only),
         config::field("stream_transport", c.stream_transport),
         config::field("publish", c.publish)});
}

Status read_value(const config::Node& node, SdlConfig& c) {
    return config::read_fields(
        node, "SdlConfig",
        {config::field("target_addr", c.target_addr), config::field("timeout_sec", c.timeout_sec),
         config::field("max_retries", c.max_retries)});
}

Status read_value(const config::Node& node, EvalConfig& c) {
    return config::read_fields(
        node, "EvalConfig",
        {config::field("enabled", c.enabled), config::field("report_dir", c.report_dir)});
}

}  // namespace pelion::client
