/* A C program outside the project, built against an installed pelion_api: it records an empty
 * recording, plays it back and decodes the (empty) current frame. Usage: consumer FILE.pleo
 * (FILE must not exist yet). */
#include <pelion_api.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer FILE.pleo\n");
        return 2;
    }
    pelion_log_init_c();
    PelionRecorderHandle* recorder = pelion_recorder_create(argv[1], false, 0, 0, 0, 0, 0, 0, 4);
    if (recorder == NULL || pelion_recorder_frames_recorded(&recorder) != 0 ||
        pelion_recorder_finalize(recorder) != 1) {
        fprintf(stderr, "consumer: recording %s failed\n", argv[1]);
        return 1;
    }
    PelionPlaybackHandle* playback = pelion_playback_create(true);
    bool opened = pelion_playback_open_file(&playback, argv[1]);
    int32_t read = pelion_playback_next_frame(&playback); /* no frames: the end at once */
    uint8_t encoded[1024];
    int32_t length = pelion_playback_current_frame(&playback, encoded, sizeof encoded);
    pelion_playback_free(playback);
    if (!opened || read != 0) {
        fprintf(stderr, "consumer: playing %s back failed (%d)\n", argv[1], (int)read);
        return 1;
    }
    PelionFrameInfo info;
    if (length <= 0 || pelion_frame_decode(encoded, (size_t)length, false, &info, NULL, 0) != 0 ||
        info.point_count != 0 || strcmp(info.device_id, "?\?\?-000") != 0) {
        fprintf(stderr, "consumer: the empty frame did not decode (%d bytes)\n", (int)length);
        return 1;
    }
    printf("consumer: recorded and played back %s\n", argv[1]);
    return 0;
}
