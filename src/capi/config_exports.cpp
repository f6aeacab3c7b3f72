// The sensor client's configuration for C callers: constructors, release and one setter per
// field. Setters do not validate values; a client validates its configuration when created.
#include <algorithm>
#include <string>
#include <type_traits>

#include "capi/config_handles.h"
#include "capi/ffi_boundary.h"
#include "pelion_api.h"

using namespace pelion;

namespace {

// Setters log their failures through this logger, prefixed with the export name that update
// receives.
const log::Logger logger{"basalt_client::cbind::config_cpp"};

// Even elevation rows 0..254: a longer list can only repeat rows.
constexpr std::size_t kMaxMissingElevations = 128;

// Applies `change` (returning nothing or a Status) to the record behind `handle`. A null handle
// or a failed change is logged as "export_name: reason" and leaves the record as it was.
template <class Change>
void update(BasaltConfig* handle, const char* export_name, Change&& change) {
    // The bool result of ffi_call is discarded here, so callers of the void setters cannot see a
    // failure. Only the logged line records it.
    capi::ffi_call(logger, export_name, false, [&]() -> Result<bool> {
        // A null handle fails here, before change runs, so no field is written.
        PELION_TRY(BasaltConfig * target, capi::require(handle, "config"));
        // The branch is chosen at compile time from change's return type. A void lambda, a plain
        // field assignment, cannot fail. A Status-returning one is checked, and its error becomes
        // the logged failure.
        if constexpr (std::is_void_v<decltype(change(target->config))>) {
            change(target->config);
        } else {
            // An error returns early from the body. Every Status-returning change in this file
            // checks its input before assigning, so a failure leaves the field as it was.
            PELION_TRY_STATUS(change(target->config));
        }
        // The true value only tells ffi_call the body succeeded; update itself returns nothing.
        return true;
    });
}

// Replaces the text field `field(record)` with a copy of `text`, which must be valid UTF-8.
template <class Field>
void update_text(BasaltConfig* handle, const char* export_name, const char* text,
                 const char* text_name, Field&& field) {
    // Field is a lambda returning a reference to the target string, so one helper serves every
    // text setter.
    update(handle, export_name, [&](client::BasaltConfig& config) -> Status {
        // Null or invalid UTF-8 text returns here before the field is touched, so the old value
        // stays.
        PELION_TRY(std::string_view value, capi::require_text(text, text_name));
        // The view points into the caller's C string, so it is copied into an owned std::string
        // that outlives this call.
        field(config) = std::string(value);
        return {};
    });
}

}  // namespace

extern "C" {

// Allocates a record holding a default-constructed configuration, which the caller owns and
// releases with basalt_config_free. The body never returns an error; an exception thrown by new
// reaches ffi_call's catch and aborts.
BasaltConfig* basalt_config_new(void) {
    return capi::ffi_call(logger, "basalt_config_new", static_cast<BasaltConfig*>(nullptr),
                          []() -> Result<BasaltConfig*> { return new BasaltConfig{}; });
}

// Runs in two ffi_call stages so that argument errors and load errors carry different log
// prefixes.
BasaltConfig* basalt_config_from_json(const char* path) {
    // Argument failures read "basalt_config_from_json: ...", a failed load
    // "basalt_config_from_json failed: <outermost message>" (from_json has logged the chain).
    const auto text =
        capi::ffi_call(logger, "basalt_config_from_json", std::optional<std::string_view>{},
                       [&]() -> Result<std::optional<std::string_view>> {
                           // Null is checked here, before conversion, so the log can say whether
                           // the path was null or badly encoded.
                           if (path == nullptr) return Error("null path pointer");
                           // An empty optional from the conversion means invalid UTF-8, because
                           // null was already ruled out above.
                           auto view = c_str_to_text(path);
                           if (!view) return Error("path contains invalid UTF-8");
                           // A successful conversion is returned as a filled optional, so text is
                           // empty only after the first stage has logged a failure.
                           return view;
                       });
    // Returning here keeps a failed argument check to a single log line.
    if (!text) return nullptr;
    return capi::ffi_call(logger, "basalt_config_from_json failed",
                          static_cast<BasaltConfig*>(nullptr), [&]() -> Result<BasaltConfig*> {
                              // from_json takes an owned string, so the view is copied.
                              auto config = client::BasaltConfig::from_json(std::string(*text));
                              // Only the outermost message is wrapped into a fresh Error, so
                              // ffi_call's chained() prints a single link rather than repeating
                              // the whole chain.
                              if (!config) return Error(config.error().outermost());
                              // On success the loaded configuration is moved into a new heap
                              // record, which the caller owns and releases with
                              // basalt_config_free.
                              return new BasaltConfig{std::move(config).value()};
                          });
}

// Deleting a null pointer does nothing, so freeing null is allowed. Each handle from
// basalt_config_new or basalt_config_from_json must be freed exactly once.
void basalt_config_free(BasaltConfig* config) {
    capi::ffi_call_void([&] { delete config; });
}

// __func__ supplies the export's own name, which becomes the prefix of any logged failure. The
// lambda picks which string of the multicast settings is replaced.
void basalt_config_set_bind_addr(BasaltConfig* config, const char* bind_addr) {
    update_text(config, __func__, bind_addr, "bind_addr",
                [](client::BasaltConfig& c) -> auto& { return c.receiver.multicast.bind_addr; });
}

// Same path as bind_addr: a null handle, or null or invalid text, is logged and leaves the stored
// address unchanged.
void basalt_config_set_group_addr(BasaltConfig* config, const char* group_addr) {
    update_text(config, __func__, group_addr, "group_addr",
                [](client::BasaltConfig& c) -> auto& { return c.receiver.multicast.group_addr; });
}

// The long line is wrapped, but it works like the two address setters above.
void basalt_config_set_interface_addr(BasaltConfig* config, const char* interface_addr) {
    update_text(
        config, __func__, interface_addr, "interface_addr",
        [](client::BasaltConfig& c) -> auto& { return c.receiver.multicast.interface_addr; });
}

// Stored as given: any size_t is accepted here, including 0.
void basalt_config_set_batch_size(BasaltConfig* config, size_t batch_size) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.receiver.batch_size = batch_size; });
}

void basalt_config_set_recv_buffer_size(BasaltConfig* config, size_t recv_buffer_size) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.receiver.recv_buffer_size = recv_buffer_size; });
}

// Writes the receiver's channel capacity as given; a value of 0 is stored like any other.
void basalt_config_set_receiver_channel_capacity(BasaltConfig* config, size_t channel_capacity) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.receiver.channel_capacity = channel_capacity; });
}

void basalt_config_set_use_msg_timestamp(BasaltConfig* config, bool use_msg_timestamp) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.receiver.use_msg_timestamp = use_msg_timestamp; });
}

// Floats are stored without checks, so NaN or negative values reach the record unchanged.
void basalt_config_set_vel_corr_factor(BasaltConfig* config, float vel_corr_factor) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.dsp.vel_corr_factor = vel_corr_factor; });
}

void basalt_config_set_bandwidth_hz(BasaltConfig* config, float bandwidth_hz) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.dsp.bandwidth_hz = bandwidth_hz; });
}

void basalt_config_set_elevation_fov_deg(BasaltConfig* config, float elevation_fov_deg) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.dsp.elevation_fov_deg = elevation_fov_deg; });
}

void basalt_config_set_peak_combine_twin_only(BasaltConfig* config, bool twin_only) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.dsp.peak_combine.twin_only = twin_only; });
}

// cluster_min_size is stored as a full size_t without narrowing.
void basalt_config_set_peak_combine_cluster_min_size(BasaltConfig* config,
                                                     size_t cluster_min_size) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.dsp.peak_combine.cluster_min_size = cluster_min_size;
    });
}

void basalt_config_set_peak_combine_beat_thresh_hz(BasaltConfig* config, float beat_thresh_hz) {
    // Unlike its neighbours, this calls a member function of the record instead of writing a field
    // directly.
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.set_peak_combine_beat_thresh_hz(beat_thresh_hz); });
}

void basalt_config_set_peak_combine_beat_outlier_removal(BasaltConfig* config,
                                                         bool beat_outlier_removal) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.dsp.peak_combine.beat_outlier_removal = beat_outlier_removal;
    });
}

// Only the on/off switch is set here. The three threshold setters below store their values whether
// or not this switch is on.
void basalt_config_set_peak_combine_snr_pre_threshold_enabled(BasaltConfig* config, bool enabled) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.dsp.peak_combine.snr_pre_threshold_enabled = enabled;
    });
}

void basalt_config_set_peak_combine_snr_pre_threshold_max_db(BasaltConfig* config, float max_db) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.dsp.peak_combine.snr_pre_threshold_max_db = max_db; });
}

void basalt_config_set_peak_combine_snr_pre_threshold_min_db(BasaltConfig* config, float min_db) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.dsp.peak_combine.snr_pre_threshold_min_db = min_db; });
}

// The slope is stored like the min and max thresholds, with no check against them.
void basalt_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(BasaltConfig* config,
                                                                      float slope_db_per_hz) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = slope_db_per_hz;
    });
}

// Each min and max pair in this section is stored independently. Nothing here checks that min
// stays at or below max, so a caller may set the two in either order.
void basalt_config_set_rd_outlier_range_thresh_min_m(BasaltConfig* config, float meters) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.rd_outlier.range_thresh_min_m = meters; });
}

void basalt_config_set_rd_outlier_range_thresh_max_m(BasaltConfig* config, float meters) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.rd_outlier.range_thresh_max_m = meters; });
}

void basalt_config_set_rd_outlier_doppler_thresh_min_mps(BasaltConfig* config,
                                                         float meters_per_second) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.rd_outlier.doppler_thresh_min_mps = meters_per_second;
    });
}

void basalt_config_set_rd_outlier_doppler_thresh_max_mps(BasaltConfig* config,
                                                         float meters_per_second) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.rd_outlier.doppler_thresh_max_mps = meters_per_second;
    });
}

// The reference range is stored alone; no other rd_outlier field is derived from it here.
void basalt_config_set_rd_outlier_ref_range_m(BasaltConfig* config, float meters) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.rd_outlier.ref_range_m = meters; });
}

// The bounds setters follow the same rule: for example, range_min 50 with range_max 10 is accepted
// here.
void basalt_config_set_range_min(BasaltConfig* config, float meters) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.bounds.range_min = meters; });
}

void basalt_config_set_range_max(BasaltConfig* config, float meters) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.bounds.range_max = meters; });
}

void basalt_config_set_doppler_min(BasaltConfig* config, float meters_per_second) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.bounds.doppler_min = meters_per_second; });
}

void basalt_config_set_doppler_max(BasaltConfig* config, float meters_per_second) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.bounds.doppler_max = meters_per_second; });
}

void basalt_config_set_azimuth_deg_min(BasaltConfig* config, float degrees) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.bounds.azimuth_deg_min = degrees; });
}

void basalt_config_set_azimuth_deg_max(BasaltConfig* config, float degrees) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.bounds.azimuth_deg_max = degrees; });
}

void basalt_config_set_elevation_deg_min(BasaltConfig* config, float degrees) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.bounds.elevation_deg_min = degrees; });
}

void basalt_config_set_elevation_deg_max(BasaltConfig* config, float degrees) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.bounds.elevation_deg_max = degrees; });
}

// Enabling only flips the flag; the neighbour and cluster settings below keep whatever values they
// already had.
void basalt_config_set_spatial_filter_enabled(BasaltConfig* config, bool enabled) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.spatial_filter.enabled = enabled; });
}

// The uint8_t parameter limits the value to 0..255 by type alone.
void basalt_config_set_spatial_min_valid_neighbors(BasaltConfig* config,
                                                   uint8_t min_valid_neighbors) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.spatial_filter.min_valid_neighbors = min_valid_neighbors;
    });
}

void basalt_config_set_spatial_point_cluster_size(BasaltConfig* config,
                                                  uint8_t point_cluster_size) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.spatial_filter.point_cluster_size = point_cluster_size;
    });
}

// support_threshold is a float, stored without a range check.
void basalt_config_set_spatial_support_threshold(BasaltConfig* config, float support_threshold) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.spatial_filter.support_threshold = support_threshold;
    });
}

void basalt_config_set_interp_range_threshold(BasaltConfig* config, float meters) {
    update(config, __func__,
           [&](client::BasaltConfig& c) { c.elevation_interp.range_threshold = meters; });
}

void basalt_config_set_interp_doppler_threshold(BasaltConfig* config, float meters_per_second) {
    update(config, __func__, [&](client::BasaltConfig& c) {
        c.elevation_interp.doppler_threshold = meters_per_second;
    });
}

// values must be non-null even when count is 0. A null pointer is logged and leaves the old list
// in place.
void basalt_config_set_missing_elevations(BasaltConfig* config, const uint8_t* values,
                                          size_t count) {
    update(config, __func__, [&](client::BasaltConfig& c) -> Status {
        PELION_TRY(const uint8_t* first, capi::require(values, "values"));
        // assign replaces the whole list instead of appending. Longer input is cut: with count
        // 200, only the first 128 bytes are read and stored. Duplicates are kept as given.
        c.elevation_interp.missing_elevations.assign(
            first, first + std::min(count, kMaxMissingElevations));
        return {};
    });
}

void basalt_config_set_keep_invalid_points(BasaltConfig* config, bool keep) {
    // Like the beat threshold, this goes through a member function of the record rather than
    // writing a field.
    update(config, __func__, [&](client::BasaltConfig& c) { c.set_keep_invalid_points(keep); });
}

void basalt_config_set_eval_mode(BasaltConfig* config, bool enabled) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.eval.enabled = enabled; });
}

// A text setter: the directory string is copied into the eval section, and a null or invalid path
// keeps the old one.
void basalt_config_set_report_dir(BasaltConfig* config, const char* report_dir) {
    update_text(config, __func__, report_dir, "report_dir",
                [](client::BasaltConfig& c) -> auto& { return c.eval.report_dir; });
}

// The export's name differs from the field it fills: the text goes to the sdl section's
// target_addr.
void basalt_config_set_fpga_target_addr(BasaltConfig* config, const char* target_addr) {
    update_text(config, __func__, target_addr, "target_addr",
                [](client::BasaltConfig& c) -> auto& { return c.sdl.target_addr; });
}

void basalt_config_set_sdl_timeout_sec(BasaltConfig* config, float seconds) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.sdl.timeout_sec = seconds; });
}

// uint8_t caps retries at 255 by type.
void basalt_config_set_sdl_max_retries(BasaltConfig* config, uint8_t max_retries) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.sdl.max_retries = max_retries; });
}

// A plain flag, stored as given.
void basalt_config_set_observer_only(BasaltConfig* config, bool observer_only) {
    update(config, __func__, [&](client::BasaltConfig& c) { c.observer_only = observer_only; });
}

// Codes that stream_transport_from_code does not accept are logged and the old transport is kept.
// Per the message, 0 is unicast and 1 multicast, so a code of 2 fails.
void basalt_config_set_stream_transport(BasaltConfig* config, uint8_t transport) {
    update(config, __func__, [&](client::BasaltConfig& c) -> Status {
        auto value = client::stream_transport_from_code(transport);
        if (!value)
            return Error::format("invalid stream transport code {} (0: unicast, 1: multicast)",
                                 transport);
        c.stream_transport = *value;
        return {};
    });
}

// Unlike the other setters, this reports success. It returns false after a null or invalid
// argument, an unknown qos name, a rejected domain or failed validation, and in every such case
// the previous publish setting stays.
bool basalt_config_set_publish(BasaltConfig* config, const char* topic, const char* frame_id,
                               const char* qos, int32_t domain) {
    return capi::ffi_call(logger, __func__, false, [&]() -> Result<bool> {
        PELION_TRY(BasaltConfig * target, capi::require(config, "config"));
        PELION_TRY(const std::string_view topic_text, capi::require_text(topic, "topic"));
        PELION_TRY(const std::string_view frame_id_text, capi::require_text(frame_id, "frame_id"));
        PELION_TRY(const std::string_view qos_text, capi::require_text(qos, "qos"));
        // qos is matched by name, and an unrecognised name fails here.
        PELION_TRY(const dds::PublishQos profile, dds::publish_qos_from_name(qos_text));
        // Values below the from-environment constant fail here. With that constant at -1, as the
        // message states, a domain of -2 is rejected.
        if (domain < BASALT_PUBLISH_DOMAIN_FROM_ENV)
            return Error::format("invalid publish domain {}: 0 to {}, or -1 for ROS_DOMAIN_ID",
                                 domain, dds::kMaxDomainId);
        // A negative domain that passed the check becomes nullopt, which the message ties to
        // ROS_DOMAIN_ID. Zero and above are stored as unsigned, so 7 becomes 7u.
        dds::PublisherConfig publish{
            .topic = std::string(topic_text),
            .frame_id = std::string(frame_id_text),
            .qos = profile,
            .domain = domain < 0 ? std::nullopt
                                 : std::optional<std::uint32_t>(static_cast<std::uint32_t>(domain)),
        };
        // The record is written only after validation passes, so a rejected call leaves any
        // earlier publish setting in place.
        PELION_TRY_STATUS(client::validate_publish(publish));
        target->config.publish = std::move(publish);
        return true;
    });
}

// Empties the publish setting. Calling it when none is set is allowed.
void basalt_config_clear_publish(BasaltConfig* config) {
    update(config, __func__, [](client::BasaltConfig& c) { c.publish.reset(); });
}

}  // extern "C"
