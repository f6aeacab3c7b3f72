// Recording and playback of full-size frames (32 x 720 = 23,040 points, about 1.1 MB encoded),
// each timed alternately with plain file I/O of the same bytes (see paired_ratio.h). Each pair
// moves kFramesPerPair records on both sides.
//
//   BM_RecordVsBufferedWrite  ratio: stdio fwrite of the recorder's record bytes, files split
//                             and deleted alike / PelionRecorder::record_frame. Goal >= 0.8.
//   BM_PlaybackVsReadBytes    ratio: read(2) of the file's record bytes / next_frame (read,
//                             decode, filter). Goal >= 0.5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/test_frame.h"
#include "paired_ratio.h"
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
// One record a side keeps a pair to a few hundred microseconds, so that the thread losing its
// CPU on a busy machine spoils that pair rather than most of them.
constexpr std::uint32_t kFramesPerPair = 1;
constexpr int kPairs = 1600;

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

// A recording of one file's worth of full frames, made once.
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

// Seconds of CPU time this thread has used, the kernel's work on its behalf included.
double cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Times one pair in wall time (`wall`, the figure) and in this thread's CPU time (`cpu`, which
// leaves out the time the thread waits for a CPU on a busy machine); returns the measured
// side's wall seconds.
template <class Reference, class Measured>
double time_pair(bench::PairedRatio& wall, bench::PairedRatio& cpu, Reference&& reference,
                 Measured&& measured) {
    double reference_cpu = 0, measured_cpu = 0;
    const double seconds = wall.time_pair(
        [&] {
            const double start = cpu_now();
            reference();
            reference_cpu = cpu_now() - start;
        },
        [&] {
            const double start = cpu_now();
            measured();
            measured_cpu = cpu_now() - start;
        });
    cpu.add(reference_cpu, measured_cpu);
    return seconds;
}

// Megabytes per second of each side, the paired ratios, and the CPU-time ratio with its spread.
void report(benchmark::State& state, const bench::PairedRatio& pairs,
            const bench::PairedRatio& cpu, const char* measured, const char* reference) {
    const double megabytes = static_cast<double>(state.iterations()) * kFramesPerPair *
                             static_cast<double>(full_record().size()) / 1e6;
    state.counters[measured] = megabytes / pairs.measured_seconds();
    state.counters[reference] = megabytes / pairs.reference_seconds();
    pairs.report(state);
    state.counters["cpu_ratio"] = cpu.quantile(0.5);
    state.counters["cpu_ratio_p10"] = cpu.quantile(0.1);
    state.counters["cpu_ratio_p90"] = cpu.quantile(0.9);
}

// The yardstick writer: the record bytes through a buffered stdio stream, a new file every
// kFramesPerFile records, the full one deleted.
class PlainSplitWriter {
  public:
    explicit PlainSplitWriter(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
    ~PlainSplitWriter() {
        if (file_ != nullptr) std::fclose(file_);
        fs::remove_all(dir_);
    }

    bool write(const std::vector<std::uint8_t>& record) {
        if (file_ == nullptr || in_file_ == kFramesPerFile) {
            const fs::path path = dir_ / ("plain." + std::to_string(files_++) + ".bin");
            if (file_ != nullptr) {
                std::fclose(file_);
                fs::remove(previous_);
            }
            file_ = std::fopen(path.c_str(), "wb");
            if (file_ == nullptr) return false;
            previous_ = path;
            in_file_ = 0;
        }
        ++in_file_;
        return std::fwrite(record.data(), 1, record.size(), file_) == record.size();
    }

  private:
    fs::path dir_;
    fs::path previous_;
    std::FILE* file_ = nullptr;
    std::uint32_t in_file_ = 0;
    std::uint32_t files_ = 0;
};

void BM_RecordVsBufferedWrite(benchmark::State& state) {
    const fs::path dir = scratch() / "record";
    fs::create_directories(dir);
    auto recorder = PelionRecorder::create({.output_path = (dir / "rec.bin").string(),
                                            .frames_per_file = kFramesPerFile,
                                            .buffer_size = 4 * kMiB,
                                            .timestamp_filename = false});
    if (!recorder.ok()) return state.SkipWithError(recorder.error().chained().c_str());
    PlainSplitWriter plain(scratch() / "plain");
    bool failed = false;
    bench::PairedRatio pairs, cpu;
    for (auto _ : state) {
        state.SetIterationTime(time_pair(pairs, cpu,
            [&] {
                for (std::uint32_t i = 0; i < kFramesPerPair; ++i)
                    failed |= !plain.write(full_record());
            },
            [&] {
                for (std::uint32_t i = 0; i < kFramesPerPair; ++i) {
                    const fs::path previous = recorder->current_path();
                    auto status = recorder->record_frame(full_frame());
                    failed |= !status.ok();
                    if (status.ok() && status->kind == RecordStatus::Kind::Split)
                        fs::remove(previous);
                }
            }));
        if (failed) return state.SkipWithError("a write failed");
    }
    (void)std::move(*recorder).finalize();
    fs::remove_all(dir);
    report(state, pairs, cpu, "record_MBps", "fwrite_MBps");
}
BENCHMARK(BM_RecordVsBufferedWrite)->UseManualTime()->Iterations(kPairs);

// The yardstick reader: the file's records read whole with read(2), rewinding at its end.
class PlainRecordReader {
  public:
    PlainRecordReader()
        : fd_(::open(recorded_file().c_str(), O_RDONLY)), buffer_(full_record().size()) {
        rewind();
    }
    ~PlainRecordReader() { ::close(fd_); }

    bool read_record() {
        std::size_t got = 0;
        while (got < buffer_.size()) {
            const ssize_t n = ::read(fd_, buffer_.data() + got, buffer_.size() - got);
            if (n < 0) return false;
            if (n == 0) {
                if (got != 0 || !rewind()) return false;
                continue;
            }
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(buffer_.data());
        return true;
    }

  private:
    bool rewind() { return ::lseek(fd_, static_cast<off_t>(kFirstRecordOffset), SEEK_SET) >= 0; }

    int fd_;
    std::vector<std::uint8_t> buffer_;
};

void BM_PlaybackVsReadBytes(benchmark::State& state) {
    PelionPlaybackBase reader(true);
    if (!reader.open_file(recorded_file()).ok()) return state.SkipWithError("open failed");
    PlainRecordReader plain;
    bool failed = false;
    bench::PairedRatio pairs, cpu;
    for (auto _ : state) {
        state.SetIterationTime(time_pair(pairs, cpu,
            [&] {
                for (std::uint32_t i = 0; i < kFramesPerPair; ++i) failed |= !plain.read_record();
            },
            [&] {
                for (std::uint32_t i = 0; i < kFramesPerPair; ++i) {
                    auto error = reader.next_frame();
                    if (error && error->kind() == FrameReadError::Kind::EndOfFile) {
                        failed |= !reader.reset().ok();
                        error = reader.next_frame();
                    }
                    failed |= error.has_value();
                    benchmark::DoNotOptimize(reader.current_frame().points.data());
                }
            }));
        if (failed) return state.SkipWithError("a read failed");
    }
    report(state, pairs, cpu, "playback_MBps", "read_MBps");
}
BENCHMARK(BM_PlaybackVsReadBytes)->UseManualTime()->Iterations(kPairs);

}  // namespace
