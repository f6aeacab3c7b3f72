/*
 * pelion_api.h - C interface of the Pelion lidar host library.
 *
 * One header for every C export of libpelion_api.so. Link with -lpelion_api;
 * no Python is needed.
 *
 * Conventions (apply to every function below unless its comment says otherwise):
 *  - Text arguments are NUL-terminated UTF-8. A null or non-UTF-8 text argument
 *    is a failure.
 *  - Failure is reported by the return value only (false, NULL, -1, or a status
 *    code). The reason goes to the log as one Error line "function_name: error";
 *    call pelion_log_init_c() first to see it. No error text is returned.
 *  - Handles are opaque, created on the heap by the library and owned by the
 *    caller until passed to the matching free function. Every free function
 *    accepts NULL and ignores it.
 *  - A handle is used by one thread at a time; the library does not share C
 *    handles between threads. Distinct handles may be used concurrently.
 *  - If the library hits a fatal internal error inside a call, it prints
 *    "uncaught panic at ffi boundary" to standard error and aborts the process.
 */
#ifndef PELION_API_H
#define PELION_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Logging                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Installs the process-wide logger: lines go to standard error, default level
 * Info, overridable by the PELION_LOG environment variable, for example
 * "warn", "warn,basalt_pipeline=debug" or "off" (levels: trace, debug, info,
 * warn, error, off; a target matches itself and every "target::..." below it).
 * A directive that names neither a level nor the target of any logger is
 * reported in one Warn line. Every record is one line, "time LEVEL target:
 * message"; line breaks inside a message are folded into blanks.
 * Log records produced before this call are discarded. Call once at start-up;
 * later calls leave the installed logger unchanged and never end the process.
 */
void pelion_log_init_c(void);

/* ------------------------------------------------------------------------ */
/* Frames                                                                    */
/* ------------------------------------------------------------------------ */

/*
 * A frame is one complete scan: a header (time, frame index, device), a
 * configuration text and its points. Frames cross this interface encoded:
 * basalt_client_copy_latest_into, move_latest_into_c and
 * pelion_playback_current_frame write one Cap'n Proto message whose root
 * struct is PelionFrame (schema file pelion_frame.capnp, which imports
 * header.capnp, config.capnp and point.capnp; installed under
 * <prefix>/share/pelion_api/schema), in the standard stream framing, not
 * packed. pelion_recorder_record_frame takes the same bytes.
 *
 * pelion_frame_decode reads such a message into plain C records, so that a
 * C program needs no Cap'n Proto to use the points.
 */

/*
 * DropReason: why a point is invalid. A point is valid exactly when its
 * drop_reason is PELION_DROP_SUCCESS. Values 3, 5 to 8, 10, 11, 15 and 17 to
 * 19 are never produced; 20 is produced by no stage of this library.
 */
enum {
    PELION_DROP_UNSET = 0,        /* a record nobody filled in */
    PELION_DROP_SUCCESS = 1,      /* valid */
    PELION_DROP_INVALID_PEAK = 2, /* a peak without power or a missing ramp, a beat frequency
                                     outside the spectrum (bin 0 or 1, beyond it, not finite),
                                     wrong ramp segments, or no positive finite range (equal
                                     beat frequencies, up beat below down beat) */
    PELION_DROP_ZERO_NOISE = 4,   /* the peak's noise estimate is zero */
    PELION_DROP_INTERPOLATION_FAILED = 9, /* the peak could not be interpolated, or a row of
                                             elevation_interp.missing_elevations could not be
                                             filled from its neighbours */
    PELION_DROP_AZIMUTH_OUT_OF_BOUNDS = 12,   /* outside bounds.azimuth_deg_min/_max */
    PELION_DROP_ELEVATION_OUT_OF_BOUNDS = 13, /* outside bounds.elevation_deg_min/_max */
    PELION_DROP_LOW_SNR = 14,         /* below the peak SNR pre-threshold (dsp.peak_combine) */
    PELION_DROP_SPATIAL_OUTLIER = 16, /* too few agreeing neighbours or too little support
                                         (spatial_filter); in a points client, a point the
                                         single-point noise filter found isolated */
    PELION_DROP_REJECTED = 20,        /* set by another producer, never by this library */
    PELION_DROP_OBSTRUCTED = 21 /* no point formed: no partner peak paired, up and down ramp
                                   disagree (ramp counter, switch setting, encoder count, scan
                                   direction), range or radial velocity outside bounds.range_*
                                   / doppler_*, azimuth not finite or reflectance polynomial not
                                   positive, no usable chirp bandwidth, the settling ramps of a
                                   static line; the test frame's blocked centre */
};

/*
 * One point of a decoded frame (52 bytes; 2 bytes of padding at the end).
 * Positions are in the sensor's coordinate system: x forward along the
 * centre of the scan, y to the left, z up.
 */
typedef struct PelionPoint {
    float x;                      /* 0: metres */
    float y;                      /* 4: metres */
    float z;                      /* 8: metres */
    float range_m;                /* 12: distance from the sensor, sqrt(x^2 + y^2 + z^2), metres */
    float radial_vel;             /* 16: velocity along the beam, m/s; positive moving away
                                     from the sensor (the mirror's own motion removed) */
    float snr_linear;             /* 20: signal-to-noise ratio of the up and down peaks
                                     together, (power up + down) / (noise up + down); linear,
                                     10 * log10 gives dB */
    float calibrated_reflectance; /* 24: dB: 10 * log10 of the reflectance estimate (SNR over
                                     the range polynomial of the sensor's calibration, or
                                     range^2 * SNR without one); -infinity when not positive */
    float noise_mean_estimate;    /* 28: noise floor as the frame's producer reports it;
                                     0 in frames of the sensor client, which does not compute it */
    float min_ramp_snr;           /* 32: the smaller per-ramp SNR as the frame's producer
                                     reports it; 0 in frames of the sensor client */
    int32_t nanosecs_since_frame; /* 36: acquisition time after the frame timestamp, ns: the
                                     ramp number times the 16,384 ns ramp period */
    uint32_t point_index;         /* 40: elevation_index | azimuth_index << 12 */
    uint16_t azimuth_index;       /* 44: scan column, bits 12 to 27 of point_index (one column
                                     per 32 ramps, counted in one direction whatever the
                                     direction of the scan) */
    uint16_t elevation_index;     /* 46: scan row, bits 0 to 11 of point_index (sensor: 0 is
                                     the top row, 254 the bottom one, even rows only) */
    uint16_t drop_reason;         /* 48: PELION_DROP_*; 1 means valid */
} PelionPoint;

/* DeviceType: model of the device that made the frame. */
enum {
    PELION_DEVICE_UNKNOWN = 0,   /* "???" */
    PELION_DEVICE_JXW = 1,       /* "JXW" */
    PELION_DEVICE_VXN = 2,       /* "VXN" */
    PELION_DEVICE_BASALT = 3,    /* "BSL": frames of the sensor client */
    PELION_DEVICE_SIMULATED = 255 /* "SIM" */
};

/*
 * The header of a decoded frame (48 bytes).
 *
 * frame_index is the frame's own number, as the pipeline counted it (from 0
 * at each start of a sensor client; a points client keeps its producer's):
 * `pelion play` shows it in its "frame" column. It is not the frame's
 * position in a recording file, which pelion_playback_current_frame_index,
 * Python's PelionPlayback.frame_index and `pelion view --frame` count (from 0
 * in file order), nor the recording-wide count of the record header that
 * `pelion info` lists.
 */
typedef struct PelionFrameInfo {
    int64_t timestamp_seconds;     /* 0: Unix time of the frame, whole seconds */
    int32_t timestamp_nanoseconds; /* 8: fraction of the second, 0 to 999,999,999 */
    uint32_t frame_index;          /* 12 */
    uint32_t point_count;          /* 16: every point of the frame */
    uint32_t valid_point_count;    /* 20: of which valid (drop_reason 1) */
    uint16_t device_serial;        /* 24: the sensor's serial number; 0 when it is
                                      above 65535 (and in frames of older versions) */
    uint8_t device_type;           /* 26: PELION_DEVICE_* */
    char device_id[16];            /* 27: device type code and serial, NUL-terminated,
                                      for example "BSL-005" or "SIM-001" */
} PelionFrameInfo;

/*
 * Decodes the encoded frame in `data` (`len` bytes; bytes after the message
 * are ignored) and fills `*info` unless `info` is NULL. The points, all of them
 * or with `valid_only` the valid ones, in acquisition order, are written to
 * `points` when they fit in `capacity` records; otherwise no point is
 * written.
 *
 * Returns the number of points the frame holds (with `valid_only`: its valid
 * points), whether or not they were written: they were written exactly when
 * the result is at most `capacity`. Call it with `points` NULL and `capacity`
 * 0 to learn the count, then again with room for it. Returns -1 when `data`
 * is NULL, `points` is NULL with `capacity` above 0, or the bytes are not an
 * encoded frame (nothing is written to `points` then).
 *
 * Thread-safe: it keeps no state.
 */
int32_t pelion_frame_decode(const uint8_t* data, size_t len, bool valid_only,
                            PelionFrameInfo* info, PelionPoint* points, size_t capacity);

/* ------------------------------------------------------------------------ */
/* Raw UDP                                                                   */
/* ------------------------------------------------------------------------ */

/* Opaque receiver and sender handles. */
typedef struct PelionUdpReceiver PelionUdpReceiver;
typedef struct PelionUdpSender PelionUdpSender;

/*
 * Result of receive_c, returned by value (24 bytes on 64-bit targets).
 * On success `data` points to a copy of the datagram of `len` bytes, owned by
 * the caller and released with free_buffer(data, len). A zero-length datagram
 * gives success 1, len 0 and a non-null `data` that must not be dereferenced.
 * On failure `data` is NULL, `len` 0 and `success` 0.
 */
typedef struct ReceiveResult {
    uint8_t* data;
    size_t len;
    bool success;
} ReceiveResult;

/*
 * Binds a unicast UDP receiver to "host:port" (names are resolved; the first
 * address that binds is used; port 0 picks a free port).
 * Returns NULL when the argument is null, not UTF-8, or the socket cannot be
 * created or bound. Free with free_receiver().
 */
PelionUdpReceiver* new_unicast_receiver_c(const char* bind_addr);

/*
 * Binds an IPv4 multicast receiver to `bind_addr` ("ip:port") with address and
 * port reuse, asks for a kernel receive buffer of at least 2 MiB and joins
 * `group_addr` on the local interface `interface_addr` (both IPv4 addresses;
 * "0.0.0.0" lets the kernel choose the interface).
 * Returns NULL on any null or non-UTF-8 argument or creation error.
 */
PelionUdpReceiver* new_multicast_receiver_c(const char* bind_addr, const char* group_addr,
                                            const char* interface_addr);

/*
 * Blocks the calling thread until one datagram arrives and returns a copy of
 * it (at most 65,507 bytes). `receiver` must not be NULL.
 */
ReceiveResult receive_c(PelionUdpReceiver* receiver);

/* Releases a buffer from receive_c. Does nothing when `data` is NULL or `len` is 0. */
void free_buffer(uint8_t* data, size_t len);

/* Leaves the multicast group (errors ignored), closes the socket, frees the handle. */
void free_receiver(PelionUdpReceiver* receiver);

/*
 * Creates a unicast sender bound to `bind_addr` (e.g. "0.0.0.0:0") that sends
 * to `target_addr` ("ip:port"). Returns NULL on null or non-UTF-8 arguments or
 * creation error. Free with free_sender().
 */
PelionUdpSender* new_unicast_sender_c(const char* bind_addr, const char* target_addr);

/*
 * Creates a sender to the IPv4 multicast group `group_addr` ("ip:port") with
 * the given time-to-live (0 means 5), bound to `bind_addr`.
 * Returns NULL on null or non-UTF-8 arguments, an IPv6 group, or creation error.
 */
PelionUdpSender* new_multicast_sender_c(const char* bind_addr, const char* group_addr, uint32_t ttl);

/*
 * Sends `len` bytes from `data` as one datagram. Takes the address of the
 * caller's handle variable. Returns false when `handle_ref` or the handle it
 * holds is NULL, or the send fails; true when sent. A unicast peer whose port
 * is closed does not count as a failure.
 */
bool send_c(PelionUdpSender* const* handle_ref, const uint8_t* data, size_t len);

/* Closes the socket and frees the handle. */
void free_sender(PelionUdpSender* sender);

/* ------------------------------------------------------------------------ */
/* Sensor state                                                              */
/* ------------------------------------------------------------------------ */

/*
 * The sensor status decoded from its latest heartbeat, and the health of the
 * host/sensor clock alignment. Both are plain values copied out by the library
 * (fixed little-endian layouts with natural alignment; the sizes and offsets
 * below are part of the interface). Enumerations are stored as one byte each;
 * their values are listed with the constants below.
 */

/* SdlState: the sensor's operating state. */
enum {
    SDL_STATE_UNKNOWN = 0,
    SDL_STATE_ERROR_FAULT = 1,
    SDL_STATE_BOOT = 2,
    SDL_STATE_INITIALIZATION = 3,
    SDL_STATE_STANDBY = 4,
    SDL_STATE_WARM_UP = 5,
    SDL_STATE_IDLE = 6,
    SDL_STATE_POINT_CLOUD = 7, /* the only state in which points stream */
    SDL_STATE_COOL_DOWN = 8,
    SDL_STATE_DEBUG_CALIBRATION = 9,
    SDL_STATE_RESERVED = 10,
    SDL_STATE_RESERVED_V11 = 11,
    SDL_STATE_RESERVED_V12 = 12,
    SDL_STATE_RESERVED_V13 = 13,
    SDL_STATE_RESERVED_V14 = 14,
    SDL_STATE_FIRMWARE_UPDATE = 15
};

/* SdlRampLength: chirp ramp length. */
enum { SDL_RAMP_LENGTH_UNKNOWN = 0, SDL_RAMP_LENGTH_V8_192US = 1, SDL_RAMP_LENGTH_V16_384US = 2 };

/* DspFrameStartToggle: scan direction. */
enum { DSP_FRAME_START_TOGGLE_CW = 0, DSP_FRAME_START_TOGGLE_CCW = 1 };

/* SdlStatus: outcome of a state command (contiguous; not the sensor's wire codes). */
enum {
    SDL_STATUS_UNKNOWN = 0,
    SDL_STATUS_IDLE = 1,
    SDL_STATUS_PENDING = 2,
    SDL_STATUS_APPLIED = 3,
    SDL_STATUS_BAD_FOV_CENTER_COMBO = 4,
    SDL_STATUS_INVALID_PARAMETER = 5,
    SDL_STATUS_INVALID_STATE_TRANSITION = 6,
    SDL_STATUS_MISSING_CALIBRATION = 7,
    SDL_STATUS_UNABLE_TO_CALIBRATE = 8,
    SDL_STATUS_PARSE_ERROR = 9,
    SDL_STATUS_APPLICATION_ERROR = 10,
    SDL_STATUS_FOV_FPS_ERROR = 11,
    SDL_STATUS_COMMAND_BUILD_FAILED = 12,
    SDL_STATUS_PREVIOUS_COMMAND_PENDING = 13,
    SDL_STATUS_SEND_FAILED = 14,
    SDL_STATUS_TIMEOUT = 15,
    SDL_STATUS_MAX_RETRIES_EXCEEDED = 16,
    SDL_STATUS_STREAM_RESET = 17,
    SDL_STATUS_MESSAGE_READY_FOR_MCU = 18,
    SDL_STATUS_VALID_MESSAGE_PARSED = 19,
    SDL_STATUS_OBSERVER_ONLY = 20
};

/* SyncQuality: verdict on the clock alignment, worst to best. */
enum {
    SYNC_QUALITY_UNSYNCED = 0,
    SYNC_QUALITY_POOR = 1,
    SYNC_QUALITY_FAIR = 2,
    SYNC_QUALITY_GOOD = 3,
    SYNC_QUALITY_EXCELLENT = 4
};

/* ProductId (signed byte): the product, or the simulation environment when negative. */
enum {
    PRODUCT_ID_UNKNOWN = 0,
    PRODUCT_ID_QVZ = 1,
    PRODUCT_ID_JXW = 2,
    PRODUCT_ID_BSL_BT = 3,
    PRODUCT_ID_BSL_30 = 4,
    PRODUCT_ID_SIM_SW = -2,
    PRODUCT_ID_SIM_ISAAC = -3,
    PRODUCT_ID_SIM_XCELIUM = -4,
    PRODUCT_ID_SIM_VERILATOR = -5,
    PRODUCT_ID_SIM_VIVADO = -6
};

/* SDL configuration confirmed by the sensor, in physical units (24 bytes). */
typedef struct SdlDeviceState {
    uint8_t device_state;       /* 0: SdlState */
    uint8_t sdl_status;         /* 1: SdlStatus of the last command, as the sensor reports it */
    float frame_rate_fps;       /* 4: 900 in static-line mode (HFOV 0) */
    float hfov_deg;             /* 8 */
    float hfov_center_deg;      /* 12 */
    float ramp_bandwidth_ghz;   /* 16 */
    uint8_t ramp_length;        /* 20: SdlRampLength */
} SdlDeviceState;

/* Sensor health in physical units (56 bytes). Bit fields are passed through unchanged. */
typedef struct HealthState {
    uint64_t error_word;         /* 0 */
    uint32_t hardware_health;    /* 8 */
    uint8_t power_health;        /* 12 */
    float granite_board_temp_c;  /* 16 */
    float quill_board_temp_c;    /* 20 */
    float pic_temp_c;            /* 24 */
    float soa_temp_c;            /* 28 */
    float adc_temp_c;            /* 32 */
    float fpga_temp_c;           /* 36 */
    float ll_fom;                /* 40 */
    float ll_fom_smoothed;       /* 44 */
    uint16_t lo_power_mon;       /* 48 */
} HealthState;

/* Frame and ramp counters (32 bytes). */
typedef struct CounterState {
    uint64_t total_frame_count;   /* 0 */
    uint64_t total_ramp_count;    /* 8 */
    uint32_t total_drops_count;   /* 16 */
    bool any_drops_sticky;        /* 20: true if any drops have occurred since sensor boot */
    uint32_t mcu_cycles_counter;  /* 24 */
} CounterState;

/* Device identity and firmware versions (12 bytes). */
typedef struct DeviceInfo {
    uint32_t serial_number;      /* 0 */
    int8_t product_id;           /* 4: ProductId; unrecognised heartbeat values read 0 */
    uint8_t fpga_version_major;  /* 5 */
    uint8_t fpga_version_minor;  /* 6 */
    uint8_t fpga_version_patch;  /* 7 */
    uint8_t mcu_version_major;   /* 8 */
    uint8_t mcu_version_minor;   /* 9 */
    uint8_t mcu_version_patch;   /* 10 */
} DeviceInfo;

/* Calibration data in physical units (96 bytes). */
typedef struct CalibrationState {
    int16_t encoder_azimuth_offset;            /* 0: encoder counts */
    float doppler_calibration_mirror_bias;     /* 4 */
    float doppler_calibration_mirror_offset;   /* 8 */
    float chirp_bandwidth_hz;                  /* 12 */
    float datum_delta_x_m;                     /* 16 */
    float datum_delta_y_m;                     /* 20 */
    float datum_delta_z_m;                     /* 24 */
    float encoder_eccentricity_coeffs[6];      /* 28: constant term first */
    float reflectance_poly_coeffs[4];          /* 52 */
    float reflectance_channel_scales[7];       /* 68: channels 1..=7 relative to channel 0 */
} CalibrationState;

/* DSP header fields of the heartbeat's embedded peak record (16 bytes). */
typedef struct DspHeaderState {
    int64_t timestamp_seconds;      /* 0 */
    int32_t timestamp_nanoseconds;  /* 8: 0..999,999,999 */
    uint8_t frame_start_toggle;     /* 12: DspFrameStartToggle */
} DspHeaderState;

/*
 * The decoded sensor status (256 bytes). Before the first heartbeat every
 * value is zero except the reflectance polynomial (0, 0, 1, 0), the channel
 * scales (1.0 each) and fpga_temp_c (-273.15).
 */
typedef struct SensorState {
    SdlDeviceState sdl;             /* 0 */
    HealthState health;             /* 24 */
    CounterState counters;          /* 80 */
    DeviceInfo device;              /* 112 */
    CalibrationState calibration;   /* 124 */
    DspHeaderState dsp_header;      /* 224 */
    uint32_t peaks_per_frame;       /* 240: peak records expected per frame (64 in static-line mode) */
    uint64_t last_heartbeat_frame;  /* 248: total_frame_count of the latest heartbeat */
} SensorState;

/* Host/sensor clock alignment health (48 bytes). */
typedef struct TimeSyncState {
    uint8_t quality;        /* 0: SyncQuality */
    bool valid;             /* 1: the latest measurement is fresh */
    int64_t offset_ns;      /* 8: host minus sensor clock; > 0 when the sensor clock is behind */
    int64_t round_trip_ns;  /* 16: round trip of the read kept for the latest measurement */
    int64_t jitter_ns;      /* 24: standard deviation of the offset over the rolling window */
    uint32_t sample_count;  /* 32: measurements in the rolling window */
    uint64_t age_ms;        /* 40: since the last fresh measurement; UINT64_MAX when never measured */
} TimeSyncState;

/*
 * The sensor stream as this host receives it (104 bytes): where data was lost.
 * Each counter is read on its own while the stream runs, so the figures of
 * one copy need not be from the same instant.
 *
 * Layout change: the struct was 64 bytes (up to heartbeat_drop_ratio) in
 * library 0.17; the fields from offset 64 on are new. The first nine fields
 * keep their offsets, but basalt_client_get_stream_drops now writes 104 bytes:
 * a program built against an older header must be rebuilt.
 */
typedef struct BasaltStreamDrops {
    uint64_t dsp_received;          /* 0: peak datagrams received */
    uint64_t dsp_dropped;           /* 8: peak datagrams missing from their sequence */
    uint64_t dsp_duplicates;        /* 16: peak datagrams repeating a recent sequence number */
    uint64_t backpressure_dropped;  /* 24: items lost because the pipeline's queue was full */
    uint64_t heartbeat_received;    /* 32 */
    uint64_t heartbeat_dropped;     /* 40 */
    uint64_t heartbeat_duplicates;  /* 48 */
    float dsp_drop_ratio;           /* 56: dropped / (received + dropped); 0 before any */
    float heartbeat_drop_ratio;     /* 60 */
    uint64_t dsp_reordered;         /* 64: peak datagrams that arrived late (counted received,
                                       no longer dropped; left out of frames) */
    uint64_t heartbeat_reordered;   /* 72: heartbeats that arrived late */
    uint64_t undecodable;           /* 80: datagrams that could not be decoded */
    uint64_t foreign;               /* 88: decoded datagrams of other kinds than the stream's */
    uint64_t checksum_mismatches;   /* 96: datagrams whose checksum did not match (kept) */
} BasaltStreamDrops;

/* CommsStatus: verdict on the last (up to 100) command-link probes. */
enum {
    COMMS_STATUS_UNKNOWN = 0,     /* no probes, or fewer than 20 and all answered */
    COMMS_STATUS_NO_RESPONSE = 1, /* none answered */
    COMMS_STATUS_DEGRADED = 2,    /* some, not all, answered */
    COMMS_STATUS_HEALTHY = 3      /* all answered, at least 20 */
};

/* Command-link health of a primary client (12 bytes). */
typedef struct BasaltCommsHealth {
    uint32_t probes_answered; /* 0 */
    uint32_t probes_sent;     /* 4 */
    uint8_t status;           /* 8: CommsStatus */
} BasaltCommsHealth;

/* A client's ROS 2 point-cloud publisher (24 bytes). */
typedef struct BasaltPublishStatus {
    uint64_t frames_sent;         /* 0: written to the DDS topic */
    uint64_t frames_dropped;      /* 8: not written: the publisher fell behind the frame rate,
                                     a reliable subscriber held its history full, or the frame
                                     time was not a ROS time */
    uint32_t subscribers_matched; /* 16: DDS readers matched now */
} BasaltPublishStatus;

/* ------------------------------------------------------------------------ */
/* Sensor client configuration                                               */
/* ------------------------------------------------------------------------ */

/*
 * The configuration a sensor client is built from: stream receiver, point
 * generation, outlier filters, elevation interpolation, frame assembly,
 * geometric bounds, sensor-command settings, the observer switch and the
 * stream transport. Obtain one with every default (basalt_config_new) or from
 * a JSON file (basalt_config_from_json), change fields with the setters, and
 * release it with basalt_config_free(). The defaults are the same as those of
 * the Python BasaltConfig() and of keys a JSON document leaves out.
 *
 * Setters do not validate values: a record is validated when it is loaded from
 * a file and when a client is created from it. A client keeps its own copy,
 * so a record may be changed or freed while a client built from it runs.
 * Every setter does nothing when `config` is NULL, and text setters keep the
 * old value when the text is NULL or not UTF-8; each such call logs one Error
 * line "function_name: reason". Text is copied. A record has no internal
 * locking: do not use one record from two threads at once.
 */
typedef struct BasaltConfig BasaltConfig;

/* StreamTransport: how the sensor delivers its push stream. */
enum {
    BASALT_STREAM_TRANSPORT_UNICAST = 0,  /* to this client only */
    BASALT_STREAM_TRANSPORT_MULTICAST = 1 /* to receiver.multicast.group_addr: several clients */
};

/* A new record with every default. Never returns NULL short of memory exhaustion. */
BasaltConfig* basalt_config_new(void);

/*
 * Reads a JSON configuration file and validates it. Every key is optional (a
 * missing key keeps its default); unknown keys, keys given twice and values of
 * the wrong type are errors, logged with their line and column. Returns NULL
 * when `path` is NULL or not UTF-8, or the file cannot be read, parsed or
 * validated; the reason is logged at Error level.
 */
BasaltConfig* basalt_config_from_json(const char* path);

/* Releases a record. */
void basalt_config_free(BasaltConfig* config);

/* Stream receiver (JSON section "receiver"). */

/* Local "ip:port" the stream socket binds to. Default "0.0.0.0:5678". */
void basalt_config_set_bind_addr(BasaltConfig* config, const char* bind_addr);
/* IPv4 multicast group joined for the stream. Default "239.255.48.84". */
void basalt_config_set_group_addr(BasaltConfig* config, const char* group_addr);
/* IPv4 address of the local interface the group is joined on. Default "192.168.1.100". */
void basalt_config_set_interface_addr(BasaltConfig* config, const char* interface_addr);
/* Records per batch handed to the pipeline, at least 2. Default 32. */
void basalt_config_set_batch_size(BasaltConfig* config, size_t batch_size);
/* Bytes one datagram is received into, at least 293. Default 4096. */
void basalt_config_set_recv_buffer_size(BasaltConfig* config, size_t recv_buffer_size);
/* Batches the queue to the pipeline holds, at least 1. Default 10. */
void basalt_config_set_receiver_channel_capacity(BasaltConfig* config, size_t channel_capacity);
/* Keep the sensor's timestamps (true) or stamp records on receipt with the host clock.
 * Default true. */
void basalt_config_set_use_msg_timestamp(BasaltConfig* config, bool use_msg_timestamp);

/* Point generation (JSON section "dsp" with "peak_combine"). */

/* Scale of the mirror-motion Doppler correction; 0 disables it. Default 1.0. */
void basalt_config_set_vel_corr_factor(BasaltConfig* config, float vel_corr_factor);
/* Chirp bandwidth in Hz (0.5e9 to 10e9) instead of the sensor's calibrated one. Once set it
 * stays set (any value, 0 included). Default: unset. */
void basalt_config_set_bandwidth_hz(BasaltConfig* config, float bandwidth_hz);
/* Elevation field of view in degrees, in (0, 180). Default 30.0. */
void basalt_config_set_elevation_fov_deg(BasaltConfig* config, float elevation_fov_deg);
/* Pair only each block's own up and down peak. Default false. */
void basalt_config_set_peak_combine_twin_only(BasaltConfig* config, bool twin_only);
/* Neighbouring peaks that must agree with a pairing. Default 1. */
void basalt_config_set_peak_combine_cluster_min_size(BasaltConfig* config,
                                                     size_t cluster_min_size);
/* Beat-frequency agreement threshold in Hz; 0.0 (either sign) unsets it, so that it is derived
 * from the rd_outlier thresholds. Default: unset. */
void basalt_config_set_peak_combine_beat_thresh_hz(BasaltConfig* config, float beat_thresh_hz);
/* Reject pairings whose beat frequencies disagree with their neighbours'. Default true. */
void basalt_config_set_peak_combine_beat_outlier_removal(BasaltConfig* config,
                                                         bool beat_outlier_removal);
/* Drop peaks below a beat-frequency dependent SNR threshold. Default true. */
void basalt_config_set_peak_combine_snr_pre_threshold_enabled(BasaltConfig* config,
                                                              bool enabled);
/* SNR threshold at zero beat frequency, dB. Default 13.0. */
void basalt_config_set_peak_combine_snr_pre_threshold_max_db(BasaltConfig* config,
                                                             float max_db);
/* Lowest SNR threshold, dB. Default 10.0. */
void basalt_config_set_peak_combine_snr_pre_threshold_min_db(BasaltConfig* config,
                                                             float min_db);
/* Fall of the SNR threshold with beat frequency, dB per Hz. Default 6.0e-7. */
void basalt_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(BasaltConfig* config,
                                                                      float slope_db_per_hz);

/* Range/Doppler agreement thresholds (JSON section "rd_outlier"): each grows linearly from its
 * minimum at range 0 to its maximum at the reference range. All must be finite and > 0. */

/* Default 0.1 m. */
void basalt_config_set_rd_outlier_range_thresh_min_m(BasaltConfig* config, float meters);
/* Default 0.4 m. */
void basalt_config_set_rd_outlier_range_thresh_max_m(BasaltConfig* config, float meters);
/* Default 0.08 m/s. */
void basalt_config_set_rd_outlier_doppler_thresh_min_mps(BasaltConfig* config,
                                                         float meters_per_second);
/* Default 0.2 m/s. */
void basalt_config_set_rd_outlier_doppler_thresh_max_mps(BasaltConfig* config,
                                                         float meters_per_second);
/* Default 150.0 m. */
void basalt_config_set_rd_outlier_ref_range_m(BasaltConfig* config, float meters);

/* Bounds on generated points (JSON section "bounds"). Each is unset by default, and an unset
 * bound does not filter; a setter sets its bound, and nothing unsets it again. */

void basalt_config_set_range_min(BasaltConfig* config, float meters);
void basalt_config_set_range_max(BasaltConfig* config, float meters);
void basalt_config_set_doppler_min(BasaltConfig* config, float meters_per_second);
void basalt_config_set_doppler_max(BasaltConfig* config, float meters_per_second);
void basalt_config_set_azimuth_deg_min(BasaltConfig* config, float degrees);
void basalt_config_set_azimuth_deg_max(BasaltConfig* config, float degrees);
void basalt_config_set_elevation_deg_min(BasaltConfig* config, float degrees);
void basalt_config_set_elevation_deg_max(BasaltConfig* config, float degrees);

/* Spatial outlier filter (JSON section "spatial_filter"). */

/* Run the filter. Default true. */
void basalt_config_set_spatial_filter_enabled(BasaltConfig* config, bool enabled);
/* Neighbour points a point needs within four elevation rows, at most 14. Default 1. */
void basalt_config_set_spatial_min_valid_neighbors(BasaltConfig* config,
                                                   uint8_t min_valid_neighbors);
/* Neighbour points that must agree in velocity and range, at most 14. Default 1. */
void basalt_config_set_spatial_point_cluster_size(BasaltConfig* config,
                                                  uint8_t point_cluster_size);
/* Weighted support a point needs, finite and >= 0. Default 1.0. */
void basalt_config_set_spatial_support_threshold(BasaltConfig* config, float support_threshold);

/* Elevation interpolation (JSON section "elevation_interp"). */

/* Neighbouring rows must differ in range by less than this. Default 5.0 m. */
void basalt_config_set_interp_range_threshold(BasaltConfig* config, float meters);
/* Neighbouring rows must differ in radial velocity by less than this. Default 0.25 m/s. */
void basalt_config_set_interp_doppler_threshold(BasaltConfig* config, float meters_per_second);
/*
 * Elevation rows to replace by interpolation (even, neither 0 nor 254): the first
 * min(count, 128) of `values`, copied. A count of 0 empties the list (the default); a NULL
 * `values` changes nothing.
 */
void basalt_config_set_missing_elevations(BasaltConfig* config, const uint8_t* values,
                                          size_t count);

/* Frame assembly (JSON section "frame_assembler"). */

/* Keep invalid points in frames (marked by their drop reason) instead of leaving them out.
 * Default false. */
void basalt_config_set_keep_invalid_points(BasaltConfig* config, bool keep);

/* Evaluation settings (JSON section "eval"): kept and printed with the record only. */

/* Default false. */
void basalt_config_set_eval_mode(BasaltConfig* config, bool enabled);
/* Default "./reports". */
void basalt_config_set_report_dir(BasaltConfig* config, const char* report_dir);

/* Sensor commands (JSON section "sdl"). */

/* The sensor FPGA's UDP endpoint, a literal "ip:port" or "[ipv6]:port" (no host names).
 * Default "192.168.1.128:1234". */
void basalt_config_set_fpga_target_addr(BasaltConfig* config, const char* target_addr);
/* Time-out of one state command, seconds, finite, > 0 and <= 30. Default 5.0. */
void basalt_config_set_sdl_timeout_sec(BasaltConfig* config, float seconds);
/* Retries of a state command before giving up. Default 5. */
void basalt_config_set_sdl_max_retries(BasaltConfig* config, uint8_t max_retries);

/* Client role and stream delivery (top-level JSON keys). */

/*
 * Observer mode: the client only receives and processes the stream and sends
 * nothing to the sensor (no state commands, no clock synchronisation, no
 * health probing, no stream-destination write). Several clients can share one
 * sensor only with multicast; exactly one primary (non-observer) client should
 * own the sensor. Default false.
 */
void basalt_config_set_observer_only(BasaltConfig* config, bool observer_only);
/*
 * BASALT_STREAM_TRANSPORT_UNICAST (the default) or _MULTICAST; a primary
 * client writes the choice to the sensor when it starts, an observer ignores
 * it. Any other code changes nothing (and is logged).
 */
void basalt_config_set_stream_transport(BasaltConfig* config, uint8_t transport);

/* Publishing point clouds to ROS 2 (JSON section "publish"). */

/* Domain argument of basalt_config_set_publish: ROS_DOMAIN_ID, else 0. */
#define BASALT_PUBLISH_DOMAIN_FROM_ENV (-1)

/*
 * Makes a client publish every frame while it runs as a ROS 2
 * sensor_msgs/msg/PointCloud2 (its valid points; layout at
 * pelion_frame_to_point_cloud2) over DDS, from a thread of its own: ROS 2
 * nodes on any host of the network subscribe to `topic`, with nothing of this
 * library installed there. `topic` is a ROS topic name ("/basalt/points";
 * relative names are taken from "/"), `frame_id` the header.frame_id of the
 * messages, `qos` "reliable" (reliable, volatile, keep-last 5: reliable and
 * best-effort subscribers match) or "sensor" (best effort, keep-last 5, as
 * ROS's SensorDataQoS; reliable subscribers do not match), `domain` the DDS
 * domain 0 to 232 or BASALT_PUBLISH_DOMAIN_FROM_ENV. CYCLONEDDS_URI
 * configures the DDS engine (Cyclone DDS) as usual.
 *
 * Unlike the other setters this one validates: it returns false and changes
 * nothing for a NULL or non-UTF-8 argument, a topic that is not a valid ROS
 * name, an unknown `qos`, a domain out of range (or, from the environment, a
 * ROS_DOMAIN_ID that is not one), and in a library built without Cyclone DDS.
 */
bool basalt_config_set_publish(BasaltConfig* config, const char* topic, const char* frame_id,
                               const char* qos, int32_t domain);
/* No publishing (the default). */
void basalt_config_clear_publish(BasaltConfig* config);

/* ------------------------------------------------------------------------ */
/* Sensor client                                                             */
/* ------------------------------------------------------------------------ */

/*
 * A sensor client receives a Basalt sensor's push stream, turns it into
 * frames of points on background threads (of its own, or of the client group
 * it was created in: see BasaltClientGroup), and keeps the latest
 * sensor status. A primary client also controls the sensor: state commands
 * confirmed by heartbeats, alignment of the sensor clock to the host clock,
 * a watch on the command link, background-noise calibration and dumps of raw
 * peaks to CSV files. An observer client (basalt_config_set_observer_only)
 * only receives and never sends anything to the sensor.
 *
 * Typical use:
 *
 *     BasaltConfig* config = basalt_config_from_json("sensor.json");
 *     BasaltClientHandle* client = basalt_client_new(config);
 *     basalt_config_free(config);              // the client keeps a copy
 *     if (client && basalt_client_start(client)) {
 *         SdlCommandC run = {SDL_STATE_POINT_CLOUD, 45.0f, 0.0f, 10.0f, 6.0f, 0};
 *         basalt_client_send_sdl_blocking(client, &run);
 *         while (basalt_client_is_running(client)) {
 *             int32_t n = basalt_client_copy_latest_into(client, buffer, sizeof buffer);
 *             if (n > 0) use_frame(buffer, n);  // else sleep a little
 *         }
 *     }
 *     basalt_client_free(client);               // stops it first
 *
 * Threads: the functions that change a client (start, stop, copy_latest_into,
 * the send and poll functions, the calibrations, the peak-dump controls and
 * free) must not run concurrently on one client. basalt_client_is_running,
 * basalt_client_failed, basalt_client_frames_missed,
 * basalt_client_get_sensor_state, basalt_client_get_time_sync_state,
 * basalt_client_is_peak_dumping and basalt_client_peak_dump_failed only read
 * and may be called from any thread meanwhile, but not during
 * basalt_client_free. Blocking calls block only the
 * calling thread; the client's own threads go on receiving.
 *
 * Every function below returns its failure value (false, NULL, -1 or
 * SDL_STATUS_SEND_FAILED) when the client pointer or another required pointer
 * is NULL, and logs one Error line naming the function. A termination signal
 * (SIGINT, SIGTERM, SIGHUP, SIGQUIT) received while a client runs ends its
 * data path: basalt_client_is_running() turns false; call basalt_client_stop()
 * or basalt_client_free() afterwards as usual. So does an internal failure of
 * one of the client's threads (an exception, such as memory running out): the
 * process goes on, the failure is logged at Error level, and
 * basalt_client_failed() returns true.
 */
typedef struct BasaltClientHandle BasaltClientHandle;

/*
 * A client group: several sensor clients in one process that share their
 * data path. Every client created in a group is received by the group's one
 * receive thread (it waits on every client's stream socket at once and drains
 * each with batched receives) and has its pipeline run, in turns, by the
 * group's fixed pool of workers. The threads of a group:
 *
 *     1 receive thread + `workers` pipeline workers + 1 signal listener,
 *
 * for any number of clients, primaries and observers alike: the receive
 * thread also carries every primary client's command link, clock
 * synchronisation and link-health watch. A calibration runs on a thread of
 * its own while it lasts. A client made with basalt_client_new has a group of
 * its own with one worker.
 *
 * Each client keeps its own configuration, state, commands, frames, counters
 * and errors: one sensor that falls silent, restarts or floods its port costs
 * the others nothing but a turn, and a slow frame reader loses only its own
 * frames. A termination signal ends the data path of every client of the
 * group.
 *
 *     BasaltClientGroup* group = basalt_client_group_new(0);
 *     BasaltClientHandle* front = basalt_client_new_in_group(group, front_config);
 *     BasaltClientHandle* rear = basalt_client_new_in_group(group, rear_config);
 *     basalt_client_group_free(group);  // the clients keep it while they live
 *
 * Threads: the group functions may be called from any thread; clients of one
 * group may be started, stopped and freed from different threads.
 */
typedef struct BasaltClientGroup BasaltClientGroup;

/*
 * Creates a group and starts its receive thread and `workers` pipeline
 * workers (0: one per core). Returns NULL when the threads cannot be started
 * (logged). Release it with basalt_client_group_free().
 */
BasaltClientGroup* basalt_client_group_new(uint32_t workers);

/*
 * Gives up the caller's reference: the group's threads end once every client
 * created in it has been freed as well. NULL is ignored.
 */
void basalt_client_group_free(BasaltClientGroup* group);

/* The number of pipeline workers; 0 for NULL. */
uint32_t basalt_client_group_workers(const BasaltClientGroup* group);

/*
 * A state and scan command in physical units (24 bytes). Fields are applied
 * together; a value out of range rejects the whole command.
 */
typedef struct SdlCommandC {
    uint8_t req_state;        /* 0: SDL_STATE_STANDBY .. SDL_STATE_COOL_DOWN (4..8) */
    float hfov_deg;           /* 4: horizontal field of view, 0 to 120 (0: static line) */
    float hfov_center_deg;    /* 8: centre of the field of view; the firmware accepts 0 only */
    float frame_rate_fps;     /* 12: 1 to 20 in steps of 0.5; ignored for a static line */
    float ramp_bandwidth_ghz; /* 16: chirp bandwidth, 0.5 to 10 */
    uint8_t ramp_length;      /* 20: SdlRampLength; written by sensor_state_to_sdl_command,
                                 ignored on input (16.384 us is always used) */
} SdlCommandC;

/*
 * Creates a client from a copy of `config` (which the caller may free at once)
 * after validating it. Opens no socket and starts no thread. Returns NULL when
 * `config` is NULL or invalid (the validation message is logged). Release the
 * client with basalt_client_free().
 */
BasaltClientHandle* basalt_client_new(const BasaltConfig* config);

/*
 * As basalt_client_new, in `group` (see BasaltClientGroup): the client holds
 * the group until it is freed. Returns NULL when `group` or `config` is NULL
 * or the configuration is invalid.
 */
BasaltClientHandle* basalt_client_new_in_group(BasaltClientGroup* group,
                                               const BasaltConfig* config);

/*
 * Stops the client (as basalt_client_stop), logs how many frames the frame
 * calls received and dropped, ends every thread of the client and frees it.
 * NULL is ignored.
 */
void basalt_client_free(BasaltClientHandle* client);

/*
 * Starts the client: the data path (the stream socket of
 * receiver.multicast.bind_addr and the threads that build frames) and, for a
 * primary client, the command link to sdl.target_addr, the stream-destination
 * write (network.push_dest_ip from the stream transport), the clock alignment
 * and the link watch. Returns once all of it runs; nothing is sent to the
 * sensor except that write. Returns false, with the reason logged, when the
 * client already runs or cannot start: for example a unicast stream port that
 * another program holds (a unicast stream has one receiver; a second program
 * should be an observer on a multicast stream, whose receivers share the
 * port), or memory for the receive buffers. Whatever had started is then
 * ended and waited for before it returns: the client is not running, as
 * before the call, and can be started again. A stopped client can be started
 * again.
 */
bool basalt_client_start(BasaltClientHandle* client);

/*
 * Stops the client: ends a peak dump, the clock alignment, the link watch,
 * the command link and the data path, and waits for them. On return every
 * socket of the client is closed (its ports can be bound again at once) and
 * its threads have ended. Sends nothing to the sensor, which keeps its state
 * and keeps streaming to the last destination. The latest sensor state stays
 * readable; the time-sync record is reset. Safe to call repeatedly and on a
 * client that never started.
 */
void basalt_client_stop(BasaltClientHandle* client);

/* True while the client is started, not stopped, no termination signal has
 * been received and none of its threads has failed. */
bool basalt_client_is_running(const BasaltClientHandle* client);

/*
 * True when the client's current or last run ended through an internal
 * failure of one of its threads (logged at Error level with the reason);
 * false while it runs normally, after a normal stop, and for NULL. Cleared by
 * the next start.
 */
bool basalt_client_failed(const BasaltClientHandle* client);

/*
 * Writes to `*out` the number of whole frames lost since the last start:
 * frames the sensor made, by the frame counter its heartbeats carry, less the
 * frames the client published (complete frames lost with their heartbeats
 * show here, not in the frame index). Counted only while the sensor streams;
 * a sensor restart adds nothing; frames a slow caller leaves in its
 * subscription are not counted here. Kept after basalt_client_stop until the
 * next start. Returns false (nothing written) for NULL pointers and for a
 * client never started, with one Error line.
 */
bool basalt_client_frames_missed(const BasaltClientHandle* client, uint64_t* out);

/*
 * Copies out the oldest frame not yet taken: despite the name, this is not
 * the newest frame, but the next one in order. The frame is encoded into
 * `buf` as one Cap'n Proto PelionFrame stream message (see Frames;
 * pelion_frame_decode reads its points, pelion_recorder_record_frame records
 * it) and counts as taken.
 *
 * Frames are kept for these calls from the first call after
 * basalt_client_start on (each start begins afresh; basalt_client_next_frame_size
 * counts as a call): frames the client made before that call are not kept.
 * Call it once right after start to receive from the first frame on. Up to 4
 * frames wait; when the caller falls behind and 4 are waiting, newer frames
 * are dropped (counted, and logged at free) and the waiting ones are kept.
 *
 * Returns the number of bytes written; 0 when no frame is waiting (also
 * before start); -1 when a pointer is NULL, or when the frame does not fit in
 * `buf_len` bytes, which is logged as a warning "Buffer too small". A frame
 * that does not fit is kept, also across stop and start, and is the one the
 * next call returns: basalt_client_next_frame_size tells the buffer it needs.
 * About 48 bytes per point plus 1 KiB hold a frame; 8 MiB hold any frame at
 * 20 fps.
 */
int32_t basalt_client_copy_latest_into(BasaltClientHandle* client, uint8_t* buf, size_t buf_len);

/*
 * The number of bytes the next basalt_client_copy_latest_into needs for the
 * frame it will return; that frame stays waiting (and no longer counts
 * against the 4 kept frames). Returns 0 when no frame is waiting; -1 when
 * `client` is NULL, or when the frame is too large for any buffer (beyond
 * INT32_MAX bytes; it is then dropped with an Error line). Same thread rules
 * as basalt_client_copy_latest_into.
 *
 *     int32_t needed = basalt_client_next_frame_size(client);
 *     if (needed > (int32_t)capacity) buffer = realloc(buffer, capacity = needed);
 *     int32_t n = basalt_client_copy_latest_into(client, buffer, capacity);
 */
int32_t basalt_client_next_frame_size(BasaltClientHandle* client);

/*
 * Copies the sensor status of the latest heartbeat into `*out`. Before the
 * first heartbeat it holds the default values described at SensorState, with
 * last_heartbeat_frame 0. Returns false (nothing written) for NULL pointers.
 */
bool basalt_client_get_sensor_state(const BasaltClientHandle* client, SensorState* out);

/*
 * Copies the clock-alignment health into `*out`. An observer client, a
 * stopped client and a primary before its first measurement read
 * SYNC_QUALITY_UNSYNCED, not valid, with age_ms UINT64_MAX. Returns false
 * (nothing written) for NULL pointers.
 */
bool basalt_client_get_time_sync_state(const BasaltClientHandle* client, TimeSyncState* out);

/*
 * Copies the stream counters of a started client into `*out` (the same
 * figures are logged when it stops). Returns false (nothing written) for NULL
 * pointers and for a client that is not started, with one Error line. Call it
 * from the thread that starts and stops the client.
 */
bool basalt_client_get_stream_drops(const BasaltClientHandle* client, BasaltStreamDrops* out);

/*
 * Copies the command-link health into `*out`: a primary probes the link
 * every 10 ms while its sensor does not stream; streaming, an observer and a
 * stopped client read COMMS_STATUS_UNKNOWN with no probes. Returns false
 * (nothing written) for NULL pointers.
 */
bool basalt_client_get_comms_health(const BasaltClientHandle* client, BasaltCommsHealth* out);

/*
 * Copies the counters of the client's point-cloud publisher into `*out`:
 * frames sent and dropped since the client first started (a restart keeps
 * counting), and the subscribers matched now. Returns false (nothing written)
 * for NULL pointers and for a client configured without publishing. May be
 * called from any thread while the client runs.
 */
bool basalt_client_get_publish_status(const BasaltClientHandle* client, BasaltPublishStatus* out);

/*
 * Validates `*command` and sends it without waiting for the sensor. Returns
 * an SDL_STATUS_ code:
 *   SDL_STATUS_PENDING                  sent; poll with basalt_client_poll_sdl
 *   SDL_STATUS_INVALID_PARAMETER        req_state 16 or above, or a value the
 *                                       firmware would refuse
 *   SDL_STATUS_INVALID_STATE_TRANSITION req_state outside 4..8
 *   SDL_STATUS_COMMAND_BUILD_FAILED     a field out of its range
 *   SDL_STATUS_FOV_FPS_ERROR            field of view too wide for the frame rate
 *   SDL_STATUS_PREVIOUS_COMMAND_PENDING a command or a calibration is in progress
 *   SDL_STATUS_OBSERVER_ONLY            an observer client sends nothing
 *   SDL_STATUS_SEND_FAILED              not started, NULL pointer, or the send failed
 * A POINT_CLOUD request is carried out in two steps, IDLE with the new
 * settings first, then POINT_CLOUD.
 */
uint8_t basalt_client_send_sdl(BasaltClientHandle* client, const SdlCommandC* command);

/*
 * As basalt_client_send_sdl, then waits (polling every 10 ms) until the
 * sensor has confirmed or rejected the command, and returns the outcome:
 * SDL_STATUS_APPLIED on success, the sensor's rejection, SDL_STATUS_TIMEOUT
 * or SDL_STATUS_MAX_RETRIES_EXCEEDED. Each step is bounded by sdl.timeout_sec,
 * so a POINT_CLOUD request can take up to about twice that. Returns
 * SDL_STATUS_PENDING at once when the client stops running meanwhile (a
 * termination signal): basalt_client_poll_sdl() gives the outcome later.
 */
uint8_t basalt_client_send_sdl_blocking(BasaltClientHandle* client, const SdlCommandC* command);

/*
 * The state of the command last sent: SDL_STATUS_IDLE when none is in flight
 * (or the client is not started or an observer), SDL_STATUS_PENDING while it
 * waits for confirmation (and while a calibration runs), else its outcome,
 * which is reported once. SDL_STATUS_SEND_FAILED for a NULL client.
 */
uint8_t basalt_client_poll_sdl(BasaltClientHandle* client);

/*
 * Blocks until a heartbeat from the sensor has been received, for at most
 * 10 s. Returns false when none came; the Error line starts "no heartbeat
 * from sensor within 10s" and names the address listened on, the sensor
 * expected and the likely causes. Returns false at once when the client is
 * not running (not started, stopped, or a termination signal such as Ctrl+C
 * came meanwhile).
 */
bool basalt_client_wait_for_heartbeat(BasaltClientHandle* client);

/*
 * Background-noise calibration of the sensor's whitening masks (primary
 * client, started, Basalt 30 sensor with a heartbeat received). While one
 * runs, commands answer SDL_STATUS_PREVIOUS_COMMAND_PENDING and peak dumps
 * cannot start. Each returns true on success, false with the reason logged.
 *
 * basalt_client_ensure_idle_for_calibration: drives the sensor to Idle with
 *   the calibration settings (10 fps, 45 deg, 6 GHz); blocks like
 *   basalt_client_send_sdl_blocking.
 * basalt_client_apply_default_background_noise: writes the unit's built-in
 *   default mask (the sensor must be in Idle); does not change its state.
 * basalt_client_refine_background_noise: writes the default mask, then
 *   refines it from captures taken with the sensor window covered, up to
 *   `iterations` times (0: 5), and leaves the sensor in Idle. Takes 10 to 20 s
 *   typically; needs the data path running and no peak dump.
 */
bool basalt_client_ensure_idle_for_calibration(BasaltClientHandle* client);
bool basalt_client_apply_default_background_noise(BasaltClientHandle* client);
bool basalt_client_refine_background_noise(BasaltClientHandle* client, uint32_t iterations);

/*
 * Starts writing the raw peaks of the stream to a CSV file at `path` (its
 * directory is created; with `add_timestamp` the local start time is added to
 * the name). The dump ends after `max_frames` frames or `max_peaks` peak
 * records (0: no limit), on basalt_client_stop_peak_dump, or when the client
 * stops. Returns false when the client is not running, a dump is already in
 * progress, a calibration runs, `path` is NULL or not UTF-8, or the file
 * cannot be created.
 */
bool basalt_client_start_peak_dump(BasaltClientHandle* client, const char* path,
                                   uint64_t max_frames, uint64_t max_peaks, bool add_timestamp);

/* Asks the current dump to end at the next frame boundary and returns at once;
 * does nothing without a dump. */
void basalt_client_stop_peak_dump(BasaltClientHandle* client);

/* True while a peak dump is in progress (until its file is closed). */
bool basalt_client_is_peak_dumping(const BasaltClientHandle* client);

/*
 * True when the current or last peak dump ended because writing failed (a
 * full disk, a write error); the reason is logged at Error level ("Peak dump
 * writer failed: ..."). False while it runs, when it ended as asked or at a
 * limit, without a dump, and for NULL.
 */
bool basalt_client_peak_dump_failed(const BasaltClientHandle* client);

/*
 * Fills `*out` with the command that reproduces the configuration `*state`
 * reports (as confirmed by the sensor), for example to restore it later.
 * Returns false for NULL pointers or a state no command can produce (a field
 * of view of 0 without the static-line rate, a value out of range).
 */
bool sensor_state_to_sdl_command(const SensorState* state, SdlCommandC* out);

/* ------------------------------------------------------------------------ */
/* Frame recording                                                           */
/* ------------------------------------------------------------------------ */

/*
 * A recorder writes encoded frames to recording files ("PLEO" format): an
 * 8-byte prefix ("PLEO" and the file header's size) and a 28-byte file
 * header, then per frame a 26-byte record header and the frame.
 * Per-file limits split the recording into numbered files
 * (<stem>[_YYYYmmdd_HHMMSS].NNN.<ext>); total limits answer STOP. Each frame
 * record is flushed to the operating system before the call returns. Files
 * are created with permissions 0666 before the umask and an existing file is
 * never overwritten.
 */
typedef struct PelionRecorderHandle PelionRecorderHandle;

/* Results of pelion_recorder_record_frame. */
enum {
    PELION_RECORD_OK = 0,    /* written to the current file */
    PELION_RECORD_SPLIT = 1, /* a per-file limit fired: written as the first frame of a new file */
    PELION_RECORD_STOP = 2   /* a total limit fired: stop recording (see below) */
};

/*
 * Creates a recorder and opens its first file. `output_path` must end in
 * ".bin" or ".pleo"; its directory is created when missing. With
 * `timestamp_filename` the file names carry the recording's local start time.
 * Every limit of 0 means "no limit"; sizes are in MiB (1,048,576 bytes),
 * durations in whole seconds. A per-file limit may not exceed its total.
 * `buffer_size_mb` (1 to 64) bounds the encoded size of one frame; it has no
 * default, so 0 is invalid.
 * Returns NULL when the path is null or not UTF-8, the configuration is
 * invalid, or the first file cannot be created (for example because it
 * exists). Release with pelion_recorder_finalize().
 */
PelionRecorderHandle* pelion_recorder_create(const char* output_path, bool timestamp_filename,
                                             uint32_t frames_per_file, uint64_t duration_per_file,
                                             uint64_t size_per_file_mb, uint32_t max_total_frames,
                                             uint64_t max_total_duration, uint64_t max_total_size_mb,
                                             uint64_t buffer_size_mb);

/*
 * Records one frame given in its encoded form (as produced by
 * basalt_client_copy_latest_into or pelion_playback_current_frame). Takes the
 * address of the caller's handle variable.
 * Returns PELION_RECORD_OK, _SPLIT or _STOP; -1 when the bytes are not an
 * encoded frame, the frame is larger than the buffer size, or writing fails
 * (the frame is then not counted, and no partial record is left in the file
 * when the file can be cut back); -2 when `data`, `recorder` or the handle is
 * NULL. The frame that reaches a total limit is written and answered with
 * STOP; every later frame is answered with STOP and not written.
 */
int32_t pelion_recorder_record_frame(PelionRecorderHandle* const* recorder, const uint8_t* data,
                                     size_t len);

/*
 * Flushes and closes the current file and frees the handle, which must not be
 * used again. Returns 1 on success, 0 when the final flush fails (the handle
 * is freed all the same), -1 for a NULL handle.
 */
int32_t pelion_recorder_finalize(PelionRecorderHandle* recorder);

/* Frames recorded over all files; -1 for a NULL handle. */
int32_t pelion_recorder_frames_recorded(PelionRecorderHandle* const* recorder);

/* Files opened so far, the first included; -1 for a NULL handle. */
int32_t pelion_recorder_split_count(PelionRecorderHandle* const* recorder);

/* ------------------------------------------------------------------------ */
/* Frame playback                                                            */
/* ------------------------------------------------------------------------ */

/*
 * A playback handle reads a recording file frame by frame into one current
 * frame. There is no pacing and no looping: at the end of the file, call
 * pelion_playback_reset() to read it again. All functions except create and
 * free take the address of the caller's handle variable.
 */
typedef struct PelionPlaybackHandle PelionPlaybackHandle;

/* Creates a reader with no file open. With `filter_points` every frame read
 * loses its invalid points (drop reason other than 1). Never fails. */
PelionPlaybackHandle* pelion_playback_create(bool filter_points);

/*
 * Opens a recording file and checks its "PLEO" prefix. On success it replaces
 * any open file and the next read is the first frame; on failure (NULL
 * arguments, non-UTF-8 path, missing or unreadable file, a file shorter than
 * 36 bytes, another magic) it returns false and the open file, if any, stays
 * open at its position.
 */
bool pelion_playback_open_file(PelionPlaybackHandle* const* playback, const char* path);

/*
 * Reads the next frame. Returns 1 when a frame was read; 0 at the end of the
 * file (also when the file ends inside a record header); -1 for any other
 * failure: no open file, a file ending inside a frame, or an invalid record
 * (wrong message type, undecodable frame, or a record announcing more than
 * 64 MiB), which is skipped so that the next call reads the record after it;
 * -2 for a NULL handle. A failed read leaves the current frame unchanged.
 */
int32_t pelion_playback_next_frame(PelionPlaybackHandle* const* playback);

/*
 * Encodes the current frame (an empty frame before the first read) into
 * `buffer` as one Cap'n Proto PelionFrame stream message (see Frames). Returns the number of bytes
 * written; 0 when `len` is too small (nothing is written) or encoding fails;
 * -1 for a NULL handle or buffer.
 */
int32_t pelion_playback_current_frame(PelionPlaybackHandle* const* playback, uint8_t* buffer,
                                      size_t len);

/* Sets `*index` to the current frame's position in the file: the frames read
 * since opening or resetting minus 1 (0 when none). Not the frame's own index
 * (PelionFrameInfo.frame_index). False for a NULL handle or pointer. */
bool pelion_playback_current_frame_index(PelionPlaybackHandle* const* playback, uint64_t* index);

/* Sets `*timestamp_ns` to the timestamp of the last record read, in
 * nanoseconds since the Unix epoch. False for a NULL handle or pointer. */
bool pelion_playback_current_frame_timestamp(PelionPlaybackHandle* const* playback,
                                             uint64_t* timestamp_ns);

/* True when a file is open (reaching its end does not close it). */
bool pelion_playback_is_file_open(PelionPlaybackHandle* const* playback);

/* Back to the first frame; the frame index restarts. False for a NULL
 * handle, no open file or a failed seek. */
bool pelion_playback_reset(PelionPlaybackHandle* const* playback);

/* Closes the file and frees the handle. */
void pelion_playback_free(PelionPlaybackHandle* playback);

/* ------------------------------------------------------------------------ */
/* Points client                                                             */
/* ------------------------------------------------------------------------ */

/*
 * A points client receives frames that another host streams over UDP as
 * 32-point Cap'n Proto PointGroup messages (one per datagram), removes
 * single-point noise (unless disabled), reassembles frames by frame index and
 * keeps the newest complete frame until the caller takes it. A frame is
 * complete when the first group of the next frame arrives; the frame under
 * way when the client starts is never delivered. Lost groups (gaps in the
 * sequence numbers) and frames replaced before they were taken are counted
 * and logged when the client is freed. Datagrams that are not point groups
 * are ignored.
 */
typedef struct PelionPointsClient PelionPointsClient;
typedef struct PelionPointsRuntime PelionPointsRuntime;

/*
 * Returned by value (16 bytes): the client and the runtime whose thread runs
 * its receiver. Both are NULL when creation failed. Owned by the caller until
 * passed to free_points_client(); do not free either pointer otherwise.
 */
typedef struct PointsClientHandle {
    PelionPointsClient* client;
    PelionPointsRuntime* runtime;
} PointsClientHandle;

/*
 * Creates a points client on a unicast receiver bound to `bind_addr`
 * ("host:port"). With `filter_points` invalid points (drop reason other than
 * 1) are left out of the frames. `disable_spn` turns the single-point noise
 * filter off; keep it on for development-kit sensors. Frame timestamps come
 * from the host clock. Returns both pointers NULL when `bind_addr` is null or
 * not UTF-8 or the receiver cannot be created.
 */
PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points,
                                               bool disable_spn);

/*
 * As new_unicast_points_client_c() on a multicast receiver: bound to
 * `bind_addr` ("ip:port"), joined to the IPv4 group `group_addr` on the local
 * interface `interface_addr` ("0.0.0.0" lets the kernel choose).
 */
PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                 const char* interface_addr, bool filter_points,
                                                 bool disable_spn);

/*
 * Encodes the newest frame not taken yet into `buffer` as one Cap'n Proto
 * PelionFrame stream message (see Frames) and marks it taken. Returns the number of bytes
 * written; 0 when there is no new frame or it does not fit in `buffer_len`
 * bytes (the frame then stays available, so call again with a larger
 * buffer); -1 when `handle`, its client or `buffer` is NULL. May be called
 * from any thread while the client's receiver runs, but not concurrently
 * with free_points_client() on the same handle.
 */
int32_t move_latest_into_c(const PointsClientHandle* handle, uint8_t* buffer, size_t buffer_len);

/*
 * Stops the receiver, logs the drop counts, closes the socket and releases
 * the client and its runtime. NULL pointers in the handle are skipped.
 */
void free_points_client(PointsClientHandle handle);

/* ------------------------------------------------------------------------ */
/* ROS 2 point clouds                                                        */
/* ------------------------------------------------------------------------ */

/*
 * Converts one encoded frame (a Cap'n Proto PelionFrame stream message, as
 * basalt_client_copy_latest_into(), pelion_playback_current_frame() and
 * move_latest_into_c() write it) into a ROS 2 sensor_msgs/msg/PointCloud2
 * message serialised as ROS 2 middlewares exchange it: CDR little-endian,
 * starting with the encapsulation header 00 01 00 00. header.stamp is the
 * frame time to the nanosecond, header.frame_id is `frame_id`. Each point is
 * a 48-byte record; fields by offset: x 0, y 4, z 8, radial_vel 12, snr 16,
 * intensity 20 (calibrated reflectance), noise_mean_estimate 24,
 * min_ramp_snr 28, time 32 (seconds after header.stamp), range 36 (all
 * float32), ring 40 (elevation index), azimuth_idx 42, drop_reason 44 (all
 * uint16). Only valid points (drop reason 1) unless `all_points`; is_dense
 * is true when every point included is valid with finite x, y and z.
 *
 * Returns the message's length in bytes. The message is written to `out`
 * only when that length is at most `out_len`; otherwise nothing is written
 * and the caller retries with a buffer of the returned length (`out` may be
 * NULL when `out_len` is 0, to ask for the length). Returns -1 on failure:
 * NULL `frame` or `frame_id`, `frame_id` not UTF-8, `out` NULL with a
 * nonzero `out_len`, a frame that does not decode, or a frame time that a
 * ROS time cannot hold (whole seconds beyond the int32 range). Stateless;
 * may be called from any thread.
 */
int64_t pelion_frame_to_point_cloud2(const uint8_t* frame, size_t frame_len, const char* frame_id,
                                     bool all_points, uint8_t* out, size_t out_len);

#ifdef __cplusplus
}
#endif

#endif /* PELION_API_H */
