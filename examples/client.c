/*
 * A sensor client in plain C: configuration from a JSON file, start, the
 * sensor driven to PointCloud, a few frames copied out and their points read
 * (counts, the range of distances, a few sample points), the sensor state and
 * clock alignment read, stop.
 *
 *   client_example CONFIG.json [--sensor IP:PORT] [--bind IP:PORT] [--frames N]
 *
 * --sensor and --bind replace the sensor address (sdl.target_addr) and the
 * stream socket (receiver.multicast.bind_addr) of the file. With --frames 0 it
 * runs until the process is asked to stop (Ctrl+C, SIGTERM): it prints "ready"
 * after the first frame and exits 0 once the client has seen the signal.
 * Against the simulator: `pelion simulate --bind 127.0.0.1:12340` and
 * `client_example examples/config/simulator.json`.
 */
#define _POSIX_C_SOURCE 200809L
#include <pelion_api.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define FRAME_TIMEOUT_MS 5000
#define SAMPLE_POINTS 4

/* A buffer that grows to what is asked of it. */
typedef struct Buffer {
    void* data;
    size_t size;
} Buffer;

static int reserve(Buffer* buffer, size_t size) {
    if (size <= buffer->size) return 1;
    void* larger = realloc(buffer->data, size);
    if (!larger) return 0;
    buffer->data = larger;
    buffer->size = size;
    return 1;
}

static const char* const sdl_status_names[] = {"Unknown",
                                               "Idle",
                                               "Pending",
                                               "Applied",
                                               "BadFovCenterCombo",
                                               "InvalidParameter",
                                               "InvalidStateTransition",
                                               "MissingCalibration",
                                               "UnableToCalibrate",
                                               "ParseError",
                                               "ApplicationError",
                                               "FovFpsError",
                                               "CommandBuildFailed",
                                               "PreviousCommandPending",
                                               "SendFailed",
                                               "Timeout",
                                               "MaxRetriesExceeded",
                                               "StreamReset",
                                               "MessageReadyForMcu",
                                               "ValidMessageParsed",
                                               "ObserverOnly"};
static const char* const sync_quality_names[] = {"Unsynced", "Poor", "Fair", "Good", "Excellent"};

static void sleep_ms(long ms) {
    struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&delay, NULL);
}

static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int usage(void) {
    fprintf(stderr,
            "usage: client_example CONFIG.json [--sensor IP:PORT] [--bind IP:PORT] [--frames N]\n");
    return 2;
}

/* Reads the valid points of one encoded frame and prints what they hold. */
static int print_frame(unsigned number, const uint8_t* encoded, int32_t length, Buffer* points) {
    PelionFrameInfo info;
    int32_t count = pelion_frame_decode(encoded, (size_t)length, true, &info, NULL, 0);
    if (count < 0 || !reserve(points, (size_t)count * sizeof(PelionPoint))) return 1;
    PelionPoint* p = points->data;
    if (pelion_frame_decode(encoded, (size_t)length, true, &info, p, (size_t)count) != count)
        return 1;

    float nearest = 0.0f, farthest = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        if (i == 0 || p[i].range_m < nearest) nearest = p[i].range_m;
        if (i == 0 || p[i].range_m > farthest) farthest = p[i].range_m;
    }
    printf("frame %u: index %u from %s, %u of %u points valid, range %.3f to %.3f m (%d bytes)\n",
           number, (unsigned)info.frame_index, info.device_id, (unsigned)info.valid_point_count,
           (unsigned)info.point_count, nearest, farthest, (int)length);
    /* A few points spread over the frame. */
    for (int32_t k = 0; count > 0 && k < SAMPLE_POINTS; ++k) {
        const PelionPoint* q = &p[(int64_t)k * (count - 1) / (SAMPLE_POINTS - 1)];
        printf("  azimuth %u elevation %u: x %.3f y %.3f z %.3f m, range %.3f m, %.2f m/s, "
               "SNR %.1f\n",
               (unsigned)q->azimuth_index, (unsigned)q->elevation_index, q->x, q->y, q->z,
               q->range_m, q->radial_vel, q->snr_linear);
    }
    return 0;
}

/* Copies frames out until `frames` have come (0: until the client stops running). */
static int receive_frames(BasaltClientHandle* client, unsigned frames) {
    Buffer encoded = {NULL, 0};
    Buffer points = {NULL, 0};
    unsigned received = 0;
    int failed = 0;
    long last_frame = now_ms();
    while (!failed && (frames == 0 || received < frames)) {
        if (!basalt_client_is_running(client)) {
            failed = frames != 0;
            break;
        }
        /* The buffer grows to the frame that waits, so no frame is too large for it. */
        int32_t needed = basalt_client_next_frame_size(client);
        if (needed < 0 || !reserve(&encoded, (size_t)needed)) {
            failed = 1;
            break;
        }
        int32_t n =
            needed == 0 ? 0 : basalt_client_copy_latest_into(client, encoded.data, encoded.size);
        if (n < 0) {
            failed = 1;
        } else if (n == 0) {
            if (now_ms() - last_frame > FRAME_TIMEOUT_MS) {
                fprintf(stderr, "no frame for %d ms\n", FRAME_TIMEOUT_MS);
                failed = 1;
            }
            sleep_ms(5);
        } else {
            last_frame = now_ms();
            if (received++ == 0 && frames == 0) {
                puts("ready");
                fflush(stdout);
            }
            failed = print_frame(received, encoded.data, n, &points);
        }
    }
    free(encoded.data);
    free(points.data);
    return failed;
}

int main(int argc, char** argv) {
    const char* sensor = NULL;
    const char* bind = NULL;
    unsigned frames = 5;
    if (argc < 2) return usage();
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 == argc) return usage();
        if (strcmp(argv[i], "--sensor") == 0) {
            sensor = argv[i + 1];
        } else if (strcmp(argv[i], "--bind") == 0) {
            bind = argv[i + 1];
        } else if (strcmp(argv[i], "--frames") == 0) {
            frames = (unsigned)strtoul(argv[i + 1], NULL, 10);
        } else {
            return usage();
        }
    }
    pelion_log_init_c();

    BasaltConfig* config = basalt_config_from_json(argv[1]);
    if (!config) return 1; /* the reason is in the log */
    if (sensor) basalt_config_set_fpga_target_addr(config, sensor);
    if (bind) basalt_config_set_bind_addr(config, bind);
    BasaltClientHandle* client = basalt_client_new(config);
    basalt_config_free(config); /* the client keeps its own copy */
    if (!client) return 1;

    int failed = 1;
    if (!basalt_client_start(client)) goto done;
    if (!basalt_client_wait_for_heartbeat(client)) goto done;

    SensorState state;
    basalt_client_get_sensor_state(client, &state);
    printf("sensor serial %u, state %u\n", (unsigned)state.device.serial_number,
           (unsigned)state.sdl.device_state);

    SdlCommandC point_cloud = {SDL_STATE_POINT_CLOUD, 45.0f, 0.0f, 10.0f, 6.0f, 0};
    uint8_t status = basalt_client_send_sdl_blocking(client, &point_cloud);
    printf("PointCloud command: %s\n", sdl_status_names[status]);
    if (status != SDL_STATUS_APPLIED) goto done;

    basalt_client_get_sensor_state(client, &state);
    printf("streaming at %.1f fps, %.1f deg wide, %.1f GHz\n", state.sdl.frame_rate_fps,
           state.sdl.hfov_deg, state.sdl.ramp_bandwidth_ghz);
    if (receive_frames(client, frames) != 0) goto done;

    TimeSyncState sync;
    basalt_client_get_time_sync_state(client, &sync);
    printf("clock sync: %s, offset %lld ns, round trip %lld ns, jitter %lld ns\n",
           sync_quality_names[sync.quality], (long long)sync.offset_ns,
           (long long)sync.round_trip_ns, (long long)sync.jitter_ns);
    if (!basalt_client_is_running(client)) puts("stopped by a termination signal");
    failed = 0;

done:
    basalt_client_stop(client);
    basalt_client_free(client);
    return failed;
}
