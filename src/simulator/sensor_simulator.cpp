/*
 * Runs a simulated sensor on a UDP socket. start binds and configures the socket, seeds the FPGA
 * clock and launches run on its own thread. Each pass of run drains incoming datagrams (register
 * reads and writes, state commands), releases delayed read replies, takes over controls set by
 * other threads, advances the state machine, streams DSP records and heartbeats into the outbox,
 * publishes statistics and flushes the outbox, then sleeps in ppoll until the next event.
 * Controls, registers, recorded datagrams and statistics are shared with other threads under
 * mutex_. Sensor time is elapsed host time scaled by rate_scale.
 */
#include "simulator/sensor_simulator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/logging.h"

namespace pelion::simulator {
namespace {

const log::Logger logger{"basalt_simulator::sensor_simulator"};

// Ramps generated before the socket is looked at again when the sensor runs behind.
constexpr std::uint32_t kMaxRampsPerPass = 4096;
// Datagrams taken from the socket before the stream gets its turn.
constexpr int kMaxDatagramsPerPass = 256;
// A sensor that falls this far behind its schedule starts the next frame from now.
constexpr std::int64_t kMaxLagNs = 1'000'000'000;
constexpr int kSendBufferBytes = 4 * 1024 * 1024;
// Room for a host's burst of register traffic (hundreds of queued writes) between two passes.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Wall-clock time, used in start to load the FPGA clock so its timestamps start near real time
// plus the configured offset.
std::int64_t host_wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

wire::BasaltUdpPacket stream_packet(wire::MessagePayload message, wire::Opcode opcode,
                                    std::uint16_t sequence) {
    wire::BasaltUdpPacket packet;
    packet.message = std::move(message);
    packet.opcode = static_cast<std::uint8_t>(opcode);
    packet.sequence = sequence;
    return packet;
}

// The register address fields of a request, as given to the register file.
RegisterAccess access_of(const wire::BasaltUdpPacket& packet) {
    return {packet.target_id, packet.address, packet.word_bits, packet.word_count};
}

std::string describe(const std::optional<transport::SocketAddress>& address) {
    return address ? address->to_string() : "nowhere";
}

// Two empty addresses compare equal and an empty one never equals a set one. Otherwise the first
// `length` bytes of the storage are compared.
bool same_address(const std::optional<transport::SocketAddress>& a,
                  const std::optional<transport::SocketAddress>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->length == b->length && std::memcmp(&a->storage, &b->storage, a->length) == 0;
}

}  // namespace

// Returns the first failing check. It runs in start, so a simulator never runs with an unchecked
// configuration.
Status SimulatorConfig::validate() const {
    if (!(std::isfinite(rate_scale) && rate_scale > 0))
        return Error::format("rate_scale must be finite and > 0, got {}", rate_scale);
    if (burst_interval.count() <= 0) return Error("burst_interval must be positive");
    if (liveness_interval.count() <= 0) return Error("liveness_interval must be positive");
    if (!(elevation_fov_deg > 0 && elevation_fov_deg < 180))
        return Error::format("elevation_fov_deg must be in (0, 180), got {}", elevation_fov_deg);
    if (!(peaks.snr_at_1m > 0 && peaks.frequency_jitter_bins >= 0 && peaks.miss_probability >= 0 &&
          peaks.miss_probability <= 1 && peaks.noise_mean_estimate > 0))
        return Error(
            "peak model: snr_at_1m and noise_mean_estimate must be positive, "
            "frequency_jitter_bins non-negative, miss_probability in [0, 1]");
    // The initial state and scan configuration must pass the same parameter checks as a host
    // command.
    wire::SdlCommand initial_command = initial;
    initial_command.msg_status = sdl::kMessageReadyForMcu;
    if (std::uint8_t status = validate_parameters(initial_command); status != 0)
        return Error::format("initial state {} with this scan configuration is refused (status {})",
                             sdl::state_name(initial.req_state), status);
    PELION_TRY_STATUS(faults.validate());
    if (covered_window) PELION_TRY_STATUS(covered_window->validate());
    PELION_TRY_STATUS(transport::parse_ipv4(multicast_interface).context("multicast_interface"));
    if (!default_push_host.empty())
        PELION_TRY_STATUS(transport::parse_ipv4(default_push_host).context("default_push_host"));
    return {};
}

// XOR-ing the configured seed with different constants gives the outbox and the read-drop
// generator their own random streams from one seed. The clock is loaded in start.
SensorSimulator::SensorSimulator(SimulatorConfig config)
    : config_(std::move(config)),
      registers_(config_.profile.identity.fpga_version[0]),
      faults_(config_.faults),
      sdl_(config_.initial, config_.sdl_timing),
      clock_(0, 0),
      generator_(config_.scene, config_.profile.calibration, config_.peaks,
                 config_.elevation_fov_deg, config_.seed),
      outbox_(config_.seed ^ 0x9E3779B97F4A7C15ull),
      read_rng_(config_.seed ^ 0xD1B54A32D192ED03ull),
      active_faults_(config_.faults) {
    // The covered-window model is built only when configured, with seed + 1.
    if (config_.covered_window) covered_.emplace(*config_.covered_window, config_.seed + 1);
}

SensorSimulator::~SensorSimulator() {
    stop();
}

Status SensorSimulator::start() {
    // A stopped simulator keeps its stop request, so it cannot be started again.
    if (thread_.joinable() || stop_.stop_requested()) return Error("simulator already started");
    PELION_TRY_STATUS(config_.validate().context("invalid simulator configuration"));
    PELION_TRY(auto socket, transport::UdpSocket::bind_resolved(config_.bind_addr)
                                .context(fmt::format("binding {}", config_.bind_addr)));
    PELION_TRY(in_addr interface, transport::parse_ipv4(config_.multicast_interface));
    // Chooses the interface that multicast datagrams leave from.
    if (::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
        return Error(transport::os_error_text(errno)).context("setting IP_MULTICAST_IF");
    PELION_TRY_STATUS(
        socket.set_option(IPPROTO_IP, IP_MULTICAST_TTL, config_.multicast_ttl, "IP_MULTICAST_TTL"));
    PELION_TRY_STATUS(socket.set_option(SOL_SOCKET, SO_SNDBUF, kSendBufferBytes, "SO_SNDBUF"));
    PELION_TRY_STATUS(
        socket.set_option(SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes, "SO_RCVBUF"));
    PELION_TRY(address_, socket.local_address());
    socket_ = std::move(socket);

    host_start_ = std::chrono::steady_clock::now();
    // Sensor time 0 is start time, so the clock is loaded with the wall time at that moment.
    clock_.load(host_wall_ns() + config_.initial_clock_offset_ns, 0);
    // Resolved before the thread starts, so the startup log names the stream destination.
    update_destination();
    logger.info("Sensor simulator on {}: serial {}, {}, rate scale {}, stream to {}",
                address_.to_string(), config_.profile.identity.serial_number,
                sdl::state_name(sdl_.state()), config_.rate_scale, describe(destination_));
    thread_ = std::thread([this] { run(); });
    return {};
}

void SensorSimulator::stop() {
    // Does nothing when not started. The thread is joined before the socket is closed, so run
    // never uses a closed descriptor.
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
    socket_.close();
    const SimulatorStats s = stats();
    logger.info(
        "Sensor simulator stopped: {} frames, {} ramps, {} heartbeats, {} commands applied, "
        "{} rejected",
        s.frames_streamed, s.ramps_generated, s.heartbeats_sent, s.commands_applied,
        s.commands_rejected);
}

// Returns a copy of the statistics last published by the run thread.
SimulatorStats SensorSimulator::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::int64_t SensorSimulator::fpga_clock_ns() const {
    std::lock_guard lock(mutex_);
    return clock_.now_ns(sensor_now());
}

std::vector<ReceivedDatagram> SensorSimulator::received() const {
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
}

std::vector<std::uint8_t> SensorSimulator::whitening_ram(std::size_t index) const {
    std::lock_guard lock(mutex_);
    auto words = registers_.whitening_ram(index);
    return {words.begin(), words.end()};
}

// Stored under the lock; the run thread copies it into active_faults_ at its next take_controls.
void SensorSimulator::set_faults(const FaultConfig& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

void SensorSimulator::reject_next_command(std::uint8_t msg_status) {
    std::lock_guard lock(mutex_);
    forced_rejection_ = msg_status;
}

void SensorSimulator::remove_frames(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    frames_to_remove_ += count;
}

void SensorSimulator::restart() {
    std::lock_guard lock(mutex_);
    restart_requested_ = true;
}

// Example: with rate_scale 2, one host second reads as 2'000'000'000 sensor nanoseconds.
std::int64_t SensorSimulator::sensor_now() const {
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - host_start_;
    return static_cast<std::int64_t>(elapsed.count() * config_.rate_scale);
}

// The inverse of sensor_now: the host moment at which the given sensor time is reached.
std::chrono::steady_clock::time_point SensorSimulator::host_time_at(
    std::int64_t sensor_time) const {
    return host_start_ + std::chrono::nanoseconds(std::llround(sensor_time / config_.rate_scale));
}

void SensorSimulator::run() {
    while (!stop_.stop_requested()) {
        const std::int64_t now = sensor_now();
        // The socket is drained first, so commands that arrived while waiting are judged in this
        // same pass.
        drain_socket();
        release_delayed_replies(now);
        take_controls(now);
        const std::uint8_t state_before = sdl_.state();
        if (sdl_.advance(now)) {
            change_pending_ = true;
            if (sdl_.state() != state_before)
                logger.info("State {} -> {}", sdl::state_name(state_before),
                            sdl::state_name(sdl_.state()));
        }
        // A frame already under way finishes even after PointCloud is left; stream then ends it.
        if (frame_ || sdl_.state() == sdl::kPointCloud) stream(now);
        // Between frames, heartbeats go out on change or when the liveness interval runs out.
        // During frames, begin_frame sends them.
        if (!frame_ && (change_pending_ || now >= next_liveness_)) send_liveness(now);
        // The counters are out before the datagrams they describe (send errors show a pass later).
        publish();
        outbox_.flush(socket_.fd());

        const auto wake = host_time_at(next_wake(now));
        const auto ns =
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          wake - std::chrono::steady_clock::now())
                                          .count());
        const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                            static_cast<long>(ns % 1'000'000'000)};
        // ppoll also wakes early on an incoming datagram or on the stop request.
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::ppoll(fds, 2, &wait, nullptr);
    }
}

// Example: with a 10 ms burst interval and rate 1, a ramp due in 1 ms waits until 10 ms from now,
// so ramps go out in bursts. A ramp already overdue wakes at once, and any earlier state event or
// delayed reply wins.
std::int64_t SensorSimulator::next_wake(std::int64_t now) const {
    const auto burst_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(config_.burst_interval);
    const std::int64_t next_burst = now + std::llround(burst_ns.count() * config_.rate_scale);
    std::int64_t wake;
    if (frame_) {
        const bool ramps_left = frame_->next_ramp < frame_->timing.peaks_per_frame;
        wake = ramps_left ? frame_->start + frame_->next_ramp * kRampPeriodNs
                          : frame_->start + frame_->timing.period_ns;
        // Ramps go out in bursts: wait for a burst's worth unless the sensor is behind.
        if (ramps_left && wake > now) wake = std::max(wake, next_burst);
    } else {
        // A pending change with no frame wakes at once to send its heartbeat.
        wake = change_pending_ ? now : next_liveness_;
    }
    if (auto event = sdl_.next_event()) wake = std::min(wake, *event);
    if (!delayed_replies_.empty()) wake = std::min(wake, delayed_replies_.begin()->first);
    return wake;
}

void SensorSimulator::drain_socket() {
    std::uint8_t buffer[65536];
    // At most 256 turns per pass; a retried interrupt uses one of them too.
    for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
        transport::SocketAddress from;
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Would block, or an error report of an earlier send: nothing more to read now.
            break;
        }
        // Each datagram is taken at the time it is read, not at the start of the pass: a read of
        // the clock answers with a time inside the requester's send-to-reply bracket.
        handle_datagram({buffer, static_cast<std::size_t>(n)}, from, sensor_now());
    }
    // Writes to the push registers or a new sender may have moved the stream destination.
    update_destination();
    if (outbox_.size() == 0) return;
    // Replies leave at once, not after the next burst; the counters are out before them.
    publish();
    outbox_.flush(socket_.fd());
}

// Records the datagram if recording is on, then dispatches it: reads are answered now or later,
// writes go to the register file, and state commands go to the state machine's mailbox.
void SensorSimulator::handle_datagram(std::span<const std::uint8_t> bytes,
                                      const transport::SocketAddress& from, std::int64_t now) {
    ++local_.datagrams_received;
    // The last sender is set even for unparsable datagrams, and it decides the destination when no
    // push address is programmed.
    last_sender_ = from;
    auto parsed = wire::parse(bytes);
    if (config_.max_recorded > 0) {
        std::lock_guard lock(mutex_);
        // Keeps at most max_recorded datagrams by dropping the oldest.
        if (received_.size() == config_.max_recorded) received_.pop_front();
        received_.push_back({from, wire::Bytes(bytes.begin(), bytes.end()),
                             parsed ? std::optional(*parsed) : std::nullopt});
    }
    if (!parsed) {
        ++local_.unparsable_received;
        logger.debug("Dropping datagram from {}: {}", from.to_string(), parsed.error().chained());
        // A state command the firmware cannot parse still reaches the mailbox, as a parse error.
        if (!bytes.empty() && bytes[0] == static_cast<std::uint8_t>(wire::Opcode::SdlCommand))
            sdl_.receive_unparsable(now);
        return;
    }
    const wire::BasaltUdpPacket& packet = *parsed;
    // Register traffic sees the switches as they are now, not as the last burst saw them.
    if (std::holds_alternative<wire::ReadRequest>(packet.message)) {
        wire::BasaltUdpPacket reply = packet;
        reply.opcode = static_cast<std::uint8_t>(wire::Opcode::ResponseMessage);
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            // Faults are read live here: either one drops the read silently, with no reply.
            if (faults_.stop_answering_reads ||
                (faults_.read_drop_rate > 0 && read_drops_(read_rng_) < faults_.read_drop_rate)) {
                ++local_.reads_ignored;
                return;
            }
            delay = faults_.read_reply_delay;
            reply.message = wire::ResponseMessage{registers_.read(access_of(packet), clock_, now)};
        }
        ++local_.reads_answered;
        if (delay.count() == 0) return outbox_.add_reply(reply, from);
        const auto delay_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
        // The delay is in host time, so it is scaled into sensor nanoseconds before being queued.
        delayed_replies_.emplace(now + std::llround(delay_ns * config_.rate_scale),
                                 DelayedReply{std::move(reply), from});
    } else if (const auto* write = std::get_if<wire::WriteRequest>(&packet.message)) {
        std::lock_guard lock(mutex_);
        // In RAM writes with this fault, the lowest bit of the first byte is flipped before
        // storing.
        if (faults_.corrupt_ram_writes && registers_.is_ram(packet.target_id) &&
            !write->bytes.empty()) {
            wire::Bytes corrupted = write->bytes;
            corrupted[0] ^= 1;
            registers_.write(access_of(packet), corrupted, clock_, now);
        } else {
            registers_.write(access_of(packet), write->bytes, clock_, now);
        }
        // A write to a whitening RAM also updates the covered-window model's weights.
        if (auto index = RegisterFile::whitening_index(packet.target_id); index && covered_)
            covered_->set_weights(*index, registers_.whitening_ram(*index));
        ++local_.writes;
    } else if (const auto* command = std::get_if<wire::SdlCommand>(&packet.message)) {
        {
            std::lock_guard lock(mutex_);
            // While this fault is set, every state command is rejected with the given status.
            if (faults_.reject_commands_with) sdl_.reject_next(*faults_.reject_commands_with);
        }
        sdl_.receive(*command, now);
    }
}

void SensorSimulator::release_delayed_replies(std::int64_t now) {
    // Releases replies from the front of the queue while they are due, in the order next_wake
    // relies on.
    while (!delayed_replies_.empty() && delayed_replies_.begin()->first <= now) {
        auto node = delayed_replies_.extract(delayed_replies_.begin());
        outbox_.add_reply(node.mapped().packet, node.mapped().to);
    }
}

void SensorSimulator::take_controls(std::int64_t now) {
    bool restarting = false;
    {
        std::lock_guard lock(mutex_);
        // The run thread keeps its own snapshot, so streaming reads faults without taking the
        // lock.
        active_faults_ = faults_;
        if (forced_rejection_) sdl_.reject_next(*std::exchange(forced_rejection_, std::nullopt));
        // Requested frame removals build up here until begin_frame spends them, one per frame.
        removals_pending_ += std::exchange(frames_to_remove_, 0);
        restarting = std::exchange(restart_requested_, false);
    }
    if (!restarting) return;
    logger.info("Firmware restart: frame, ramp and sequence counters start from zero");
    ++local_.restarts;
    frame_counter_ = 0;
    total_ramps_ = 0;
    dsp_sequence_ = 0;
    heartbeat_sequence_ = 0;
    sdl_.reset(now);
    change_pending_ = true;
    // A frame under way is started over from now with the new counters.
    if (frame_) {
        frame_.reset();
        begin_frame(now);
    }
}

// The stream goes to the push address in the registers when that is nonzero, otherwise to the last
// IPv4 sender on the push port, otherwise to the configured default host, otherwise nowhere.
void SensorSimulator::update_destination() {
    std::optional<transport::SocketAddress> destination;
    std::uint32_t dest_ip;
    {
        std::lock_guard lock(mutex_);
        dest_ip = registers_.push_dest_ip();
    }
    if (dest_ip != 0) {
        destination =
            transport::SocketAddress::from_ipv4(in_addr{htonl(dest_ip)}, config_.push_port);
    } else if (last_sender_ && last_sender_->family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&last_sender_->storage);
        destination = transport::SocketAddress::from_ipv4(v4->sin_addr, config_.push_port);
    } else if (!config_.default_push_host.empty()) {
        // The default host was checked by validate in start, so this parse succeeds.
        destination = transport::SocketAddress::from_ipv4(
            *transport::parse_ipv4(config_.default_push_host), config_.push_port);
    }
    // Changes only when the destination differs, so an unchanged one is not logged again.
    if (same_address(destination, destination_)) return;
    logger.info("Push stream destination: {}", describe(destination));
    destination_ = destination;
}

void SensorSimulator::stream(std::int64_t now) {
    if (!frame_) begin_frame(now);
    // Caps a single call at 4096 ramps so a lagging sensor still returns to its socket.
    std::uint32_t budget = kMaxRampsPerPass;
    while (frame_) {
        Frame& frame = *frame_;
        for (; frame.next_ramp < frame.timing.peaks_per_frame; ++frame.next_ramp) {
            const std::int64_t due = frame.start + frame.next_ramp * kRampPeriodNs;
            // Stops at the first ramp not yet due, or when the budget is spent; the post-decrement
            // allows exactly 4096 ramps.
            if (due > now || budget-- == 0) return;
            ++total_ramps_;
            ++local_.ramps_generated;
            // Ramps still count without a destination or in a removed frame; only the datagram is
            // skipped.
            if (!destination_ || frame.removed) continue;
            const auto ramp = static_cast<std::uint16_t>(frame.next_ramp);
            outbox_.add_stream(
                stream_packet(record(ramp, due), wire::Opcode::PeaksMessage, dsp_sequence_++),
                *destination_, active_faults_);
            ++local_.peaks_sent;
        }
        const std::int64_t end = frame.start + frame.timing.period_ns;
        if (now < end) return;
        // Outside PointCloud the finished frame is the last one. The pending change makes the next
        // liveness heartbeat go out at once.
        if (sdl_.state() != sdl::kPointCloud) {
            frame_.reset();
            change_pending_ = true;
            return;
        }
        // Frames normally start back to back at the previous end. More than one second behind, the
        // next frame starts at now instead, so a backlog is not replayed.
        begin_frame(now - end > kMaxLagNs ? now : end);
    }
}

void SensorSimulator::begin_frame(std::int64_t start) {
    ++frame_counter_;
    ++local_.frames_streamed;
    // The odd/even frame flag alternates with the frame counter.
    generator_.begin_frame(sdl_.running(), frame_counter_ % 2 == 1, start);
    // Ramp 0 is made here for the heartbeat, so the frame's record loop starts at ramp 1. A
    // pending removal marks this frame removed.
    frame_ = Frame{start, generator_.timing(), 1, removals_pending_ > 0};
    if (frame_->removed) {
        --removals_pending_;
        ++local_.frames_removed;
    }
    newest_record_ = record(0, start);
    ++total_ramps_;
    ++local_.ramps_generated;
    // The frame's own heartbeat announces any pending change with the new frame count.
    change_pending_ = false;
    send_heartbeat(start);
}

wire::PeaksMessage SensorSimulator::record(std::uint16_t ramp, std::int64_t due) {
    // The record is stamped with the FPGA clock's time at the ramp's due time, not at the send
    // time.
    wire::PeaksMessage message = generator_.ramp(ramp, FpgaClock::timestamp(clock_.now_ns(due)));
    if (covered_) covered_->fill(message);
    return message;
}

void SensorSimulator::send_liveness(std::int64_t now) {
    // The frame counter moves on only for a pending change; a plain liveness heartbeat repeats the
    // count.
    if (change_pending_) {
        ++frame_counter_;
        change_pending_ = false;
    }
    // Before the first frame the embedded record is an empty one dated at the first heartbeat.
    if (newest_record_.timestamp == wire::Timestamp{})
        newest_record_.timestamp = FpgaClock::timestamp(clock_.now_ns(now));
    send_heartbeat(now);
    next_liveness_ =
        now +
        std::chrono::duration_cast<std::chrono::nanoseconds>(config_.liveness_interval).count();
}

void SensorSimulator::send_heartbeat(std::int64_t now) {
    // Nothing is sent without a destination or during a removed frame.
    if (!destination_ || (frame_ && frame_->removed)) return;
    HeartbeatCounters counters;
    counters.total_frame_count = frame_counter_;
    counters.total_ramp_count = total_ramps_;
    // Sensor time in microseconds, truncated to 32 bits.
    counters.mcu_cycles_counter = static_cast<std::uint32_t>(now / 1000);
    wire::SdlCommand echo = sdl_.running();
    // With this fault the heartbeat echoes a bandwidth one step off the running configuration.
    if (active_faults_.echo_wrong_configuration) ++echo.req_ramp_bandwidth;
    auto heartbeat = make_heartbeat(config_.profile, echo, counters, newest_record_);
    outbox_.add_stream(
        stream_packet(heartbeat, wire::Opcode::HeartbeatMessage, heartbeat_sequence_++),
        *destination_, active_faults_);
    ++local_.heartbeats_sent;
}

void SensorSimulator::publish() {
    local_.running = sdl_.running();
    local_.frame_counter = frame_counter_;
    local_.commands_received = sdl_.commands_received();
    local_.commands_applied = sdl_.commands_applied();
    local_.commands_rejected = sdl_.commands_rejected();
    local_.faults = outbox_.faults();
    local_.send_errors = outbox_.send_errors();
    local_.push_destination = destination_;
    local_.next_dsp_sequence = dsp_sequence_;
    local_.next_heartbeat_sequence = heartbeat_sequence_;
    // local_ is filled without the lock and copied under it, so readers of stats always see one
    // whole snapshot.
    std::lock_guard lock(mutex_);
    stats_ = local_;
}

}  // namespace pelion::simulator
