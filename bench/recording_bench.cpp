// Recording and playback of full-size frames (32 x 720 = 23,040 points, about 1.1 MB encoded),
// each beside the plain file I/O of the same bytes as its yardstick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "frame/test_frame.h"
#include "recording/file_format.h"
#include "recording/pelion_playback_base.h"
#include "recording/pelion_recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace pelion;
using namespace pelion::recording;

// Writers rotate files this often and delete each full one, so that the page cache, not the
// disk's writeback, is what both sides of the comparison measure.
constexpr std::uint32_t kFramesPerFile = 32;
constexpr std::uint32_t kPlaybackFrames = 256;

// A scratch directory for the whole run.
const fs::path& scratch() {
    static const struct Dir {
        fs::path path;
        Dir() {
            std::string pattern = (fs::temp_directory_path() / "pelion-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Dir() { fs::remove_all(path); }
    } dir;
    return dir.path;
}

const frame::PelionFrameWrapper& full_frame() {
    static const frame::PelionFrameWrapper frame = *frame::create_test_frame({});
    return frame;
}

// One frame record (header and encoded frame) as the recorder writes it.
const std::vector<std::uint8_t>& full_record() {
    static const std::vector<std::uint8_t> bytes = [] {
        const auto& frame = full_frame();
        const std::size_t payload_size = *frame.encoded_size();
        std::vector<std::uint8_t> record(kFrameHeaderSize + payload_size);
        const auto header =
            FrameLogHeader{.data_size = static_cast<std::uint32_t>(payload_size), .message_type = 2}
                .encode();
        std::copy(header.begin(), header.end(), record.begin());
        (void)frame.serialize_to_buffer(std::span(record).subspan(kFrameHeaderSize));
        return record;
    }();
    return bytes;
}

// A recording of kPlaybackFrames full frames, made once.
const fs::path& recorded_file() {
    static const fs::path path = [] {
        auto recorder =
            PelionRecorder::create({.output_path = (scratch() / "playback.bin").string(),
                                    .buffer_size = 4 * kMiB,
                                    .timestamp_filename = false});
        for (std::uint32_t i = 0; i < kFramesPerFile; ++i)
            (void)recorder->record_frame(full_frame());
        (void)std::move(*recorder).finalize();
        return scratch() / "playback.bin";
    }();
    return path;
}

void count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(full_record().size()));
}

void BM_RecordFrame(benchmark::State& state) {
    static int run = 0;
    const fs::path dir = scratch() / ("record-" + std::to_string(run++));
    auto recorder = PelionRecorder::create({.output_path = (dir / "rec.bin").string(),
                                            .frames_per_file = kFramesPerFile,
                                            .buffer_size = 4 * kMiB,
                                            .timestamp_filename = false});
    if (!recorder.ok()) state.SkipWithError(recorder.error().chained().c_str());
    for (auto _ : state) {
        const fs::path previous = recorder->current_path();
        auto status = recorder->record_frame(full_frame());
        if (!status.ok()) state.SkipWithError("record_frame failed");
        if (status->kind == RecordStatus::Kind::Split) fs::remove(previous);
    }
    (void)std::move(*recorder).finalize();
    count(state);
    fs::remove_all(dir);
}
BENCHMARK(BM_RecordFrame)->UseRealTime();

// Yardstick: the same record bytes through a buffered stdio stream, split files alike.
void BM_PlainBufferedWrite(benchmark::State& state) {
    const auto& record = full_record();
    const fs::path dir = scratch() / "plain";
    fs::create_directories(dir);
    std::FILE* file = nullptr;
    std::uint32_t in_file = kFramesPerFile, files = 0;
    for (auto _ : state) {
        if (in_file == kFramesPerFile) {
            const fs::path path = dir / ("plain." + std::to_string(files++) + ".bin");
            if (file != nullptr) {
                std::fclose(file);
                fs::remove(dir / ("plain." + std::to_string(files - 2) + ".bin"));
            }
            file = std::fopen(path.c_str(), "wb");
            in_file = 0;
        }
        std::fwrite(record.data(), 1, record.size(), file);
        ++in_file;
    }
    std::fclose(file);
    count(state);
    fs::remove_all(dir);
}
BENCHMARK(BM_PlainBufferedWrite)->UseRealTime();

void BM_PlaybackNextFrame(benchmark::State& state) {
    PelionPlaybackBase reader(true);
    if (!reader.open_file(recorded_file()).ok()) state.SkipWithError("open failed");
    for (auto _ : state) {
        if (auto error = reader.next_frame()) {
            (void)reader.reset();
            error = reader.next_frame();
            if (error) state.SkipWithError(error->debug_string().c_str());
        }
        benchmark::DoNotOptimize(reader.current_frame().points.data());
    }
    count(state);
}
BENCHMARK(BM_PlaybackNextFrame)->UseRealTime();

// Yardstick: reading the file's bytes alone, one record's worth per iteration.
void BM_ReadFileBytes(benchmark::State& state) {
    const int fd = ::open(recorded_file().c_str(), O_RDONLY);
    std::vector<std::uint8_t> buffer(full_record().size());
    ::lseek(fd, static_cast<off_t>(kFirstRecordOffset), SEEK_SET);
    for (auto _ : state) {
        std::size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n <= 0) {
                ::lseek(fd, static_cast<off_t>(kFirstRecordOffset), SEEK_SET);
                got = 0;
                continue;
            }
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fd);
    count(state);
}
BENCHMARK(BM_ReadFileBytes)->UseRealTime();

}  // namespace
