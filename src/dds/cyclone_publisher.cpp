// The publisher on Cyclone DDS. Samples are pre-serialised: a type of our own (a sertype with
// its serdata operations, as ROS 2's Cyclone middleware has) holds each message as the bytes
// the PointCloud2 encoder wrote, in one allocation that Cyclone references while it sends and
// frees when the last reference goes. The type carries no XTypes information, so discovery
// matches by type name only. Nothing here reads samples: the operations that would build one
// from the network or from an application sample refuse.
#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <string>

#include "common/logging.h"
#include "dds/frame_publisher.h"
#include "frame/point_cloud2.h"

namespace pelion::dds {
namespace {

const log::Logger logger{"pelion_dds::publisher"};

// How long a reliable write may wait for room in the writer's history before the frame is
// dropped: a subscriber that stops acknowledging must not hold the publisher for long.
constexpr dds_duration_t kMaxBlockingTime = DDS_MSECS(50);

constexpr std::size_t align4(std::size_t size) {
    return (size + 3) & ~std::size_t{3};
}

// A serialised message: the serdata header, then `capacity` bytes of CDR.
struct CloudSample {
    ddsi_serdata base;  // first, so that Cyclone's pointer is the sample's
    std::uint32_t size;
    std::uint32_t capacity;

    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }

    static CloudSample* of(const ddsi_serdata* d) {
        return reinterpret_cast<CloudSample*>(const_cast<ddsi_serdata*>(d));
    }

    // Room for `capacity` bytes, rounded up to 4: Cyclone sends whole 4-byte units.
    static CloudSample* create(const ddsi_sertype* type, ddsi_serdata_kind kind,
                               std::size_t capacity) {
        const std::size_t room = align4(capacity);
        void* memory = std::malloc(sizeof(CloudSample) + room);
        if (memory == nullptr) return nullptr;
        auto* sample = new (memory) CloudSample{};
        ddsi_serdata_init(&sample->base, type, kind);
        sample->size = 0;
        sample->capacity = static_cast<std::uint32_t>(room);
        return sample;
    }

    // The message is `size` bytes; the bytes up to the next 4-byte boundary are zero.
    void set_size(std::size_t message) {
        size = static_cast<std::uint32_t>(message);
        std::memset(bytes() + message, 0, align4(message) - message);
    }
};
static_assert(std::is_standard_layout_v<CloudSample>);

// serdata operations

bool sample_eqkey(const ddsi_serdata*, const ddsi_serdata*) {
    return true;  // keyless: one instance
}

std::uint32_t sample_size(const ddsi_serdata* d) {
    return CloudSample::of(d)->size;
}

void sample_free(ddsi_serdata* d) {
    CloudSample* sample = CloudSample::of(d);
    sample->~CloudSample();
    std::free(sample);
}

ddsi_serdata* refuse_from_ser(const ddsi_sertype*, ddsi_serdata_kind, const nn_rdata*, size_t) {
    return nullptr;
}

ddsi_serdata* refuse_from_ser_iov(const ddsi_sertype*, ddsi_serdata_kind, ddsrt_msg_iovlen_t,
                                  const ddsrt_iovec_t*, size_t) {
    return nullptr;
}

ddsi_serdata* refuse_from_keyhash(const ddsi_sertype*, const ddsi_keyhash*) {
    return nullptr;
}

ddsi_serdata* refuse_from_sample(const ddsi_sertype*, ddsi_serdata_kind, const void*) {
    return nullptr;
}

void sample_to_ser(const ddsi_serdata* d, size_t off, size_t sz, void* buf) {
    std::memcpy(buf, CloudSample::of(d)->bytes() + off, sz);
}

ddsi_serdata* sample_to_ser_ref(const ddsi_serdata* d, size_t off, size_t sz,
                                ddsrt_iovec_t* ref) {
    ref->iov_base = CloudSample::of(d)->bytes() + off;
    ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
    return ddsi_serdata_ref(d);
}

void sample_to_ser_unref(ddsi_serdata* d, const ddsrt_iovec_t*) {
    ddsi_serdata_unref(d);
}

bool refuse_to_sample(const ddsi_serdata*, void*, void**, void*) {
    return false;
}

// The key of a keyless sample: nothing, shared by every sample of the topic.
ddsi_serdata* sample_to_untyped(const ddsi_serdata* d) {
    CloudSample* key = CloudSample::create(d->type, SDK_KEY, 0);
    if (key == nullptr) return nullptr;
    key->base.type = nullptr;  // untyped
    return &key->base;
}

bool refuse_untyped_to_sample(const ddsi_sertype*, const ddsi_serdata*, void*, void**, void*) {
    return false;
}

size_t sample_print(const ddsi_sertype*, const ddsi_serdata* d, char* buf, size_t bufsize) {
    const int n =
        std::snprintf(buf, bufsize, "PointCloud2 CDR of %u bytes", CloudSample::of(d)->size);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void sample_keyhash(const ddsi_serdata*, ddsi_keyhash* buf, bool) {
    std::memset(buf->value, 0, sizeof buf->value);
}

const ddsi_serdata_ops kSampleOps = {
    .eqkey = sample_eqkey,
    .get_size = sample_size,
    .from_ser = refuse_from_ser,
    .from_ser_iov = refuse_from_ser_iov,
    .from_keyhash = refuse_from_keyhash,
    .from_sample = refuse_from_sample,
    .to_ser = sample_to_ser,
    .to_ser_ref = sample_to_ser_ref,
    .to_ser_unref = sample_to_ser_unref,
    .to_sample = refuse_to_sample,
    .to_untyped = sample_to_untyped,
    .untyped_to_sample = refuse_untyped_to_sample,
    .free = sample_free,
    .print = sample_print,
    .get_keyhash = sample_keyhash,
};

// sertype operations: no sample representation, so nothing to zero, grow or free.

void type_free(ddsi_sertype* type) {
    ddsi_sertype_fini(type);
    delete type;
}

void no_zero_samples(const ddsi_sertype*, void*, size_t) {}
void no_realloc_samples(void**, const ddsi_sertype*, void*, size_t, size_t) {}
void no_free_samples(const ddsi_sertype*, void**, size_t, dds_free_op_t) {}

bool type_equal(const ddsi_sertype*, const ddsi_sertype*) {
    return true;  // same name and operations: the same type
}

std::uint32_t type_hash(const ddsi_sertype*) {
    return 0;
}

const ddsi_sertype_ops kTypeOps = {
    .version = ddsi_sertype_v0,
    .arg = nullptr,
    .free = type_free,
    .zero_samples = no_zero_samples,
    .realloc_samples = no_realloc_samples,
    .free_samples = no_free_samples,
    .equal = type_equal,
    .hash = type_hash,
    // No XTypes type information: discovery matches by type name, as with ROS 2's middlewares.
    .type_id = nullptr,
    .type_map = nullptr,
    .type_info = nullptr,
    .derive_sertype = nullptr,  // one data representation, XCDR1
    .get_serialized_size = nullptr,
    .serialize_into = nullptr,
};

// Deletes a DDS entity and everything it created.
struct Entity {
    dds_entity_t handle = 0;
    Entity() = default;
    explicit Entity(dds_entity_t h) : handle(h) {}
    Entity(Entity&& other) noexcept : handle(std::exchange(other.handle, 0)) {}
    Entity& operator=(Entity&&) = delete;
    ~Entity() { reset(); }
    void reset() {
        if (handle > 0) dds_delete(handle);
        handle = 0;
    }
};

struct QosDeleter {
    void operator()(dds_qos_t* qos) const { dds_delete_qos(qos); }
};
using Qos = std::unique_ptr<dds_qos_t, QosDeleter>;

Qos writer_qos(PublishQos profile) {
    Qos qos(dds_create_qos());
    dds_qset_reliability(qos.get(),
                         profile == PublishQos::Reliable ? DDS_RELIABILITY_RELIABLE
                                                         : DDS_RELIABILITY_BEST_EFFORT,
                         kMaxBlockingTime);
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, kHistoryDepth);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos.get(), 1, &xcdr1);
    const std::string user_data = fmt::format("typehash={};", kPointCloud2TypeHash);
    dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
    return qos;
}

Error dds_error(std::string what, dds_return_t code) {
    return Error::format("{}: {}", what, dds_strretcode(code));
}

class CyclonePublisher final : public FramePublisher {
  public:
    CyclonePublisher(PublisherConfig config, std::uint32_t domain, Entity participant,
                     dds_entity_t writer, ddsi_sertype* type)
        : config_(std::move(config)),
          domain_(domain),
          participant_(std::move(participant)),
          writer_(writer),
          type_(type) {}

    ~CyclonePublisher() override {
        const PublisherStatus s = status();
        logger.info("publisher of {} on domain {}: {} frames sent, {} dropped", config_.topic,
                    domain_, s.frames_sent, s.frames_dropped);
    }

    Status publish(const frame::PelionFrameWrapper& frame) override {
        Status written = write(frame);
        if (written.ok())
            frames_sent_.fetch_add(1, std::memory_order_relaxed);
        else
            frames_dropped_.fetch_add(1, std::memory_order_relaxed);
        return written;
    }

    void count_dropped(std::uint64_t frames) override {
        frames_dropped_.fetch_add(frames, std::memory_order_relaxed);
    }

    PublisherStatus status() const override {
        dds_publication_matched_status_t matched{};
        (void)dds_get_publication_matched_status(writer_, &matched);
        return {frames_sent_.load(std::memory_order_relaxed),
                frames_dropped_.load(std::memory_order_relaxed), matched.current_count};
    }

    const PublisherConfig& config() const override { return config_; }

  private:
    Status write(const frame::PelionFrameWrapper& frame) {
        PELION_TRY(const std::size_t capacity,
                   frame::point_cloud2_capacity(frame, config_.frame_id));
        CloudSample* sample = CloudSample::create(type_, SDK_DATA, capacity);
        if (sample == nullptr) return Error::format("no memory for a {}-byte message", capacity);
        const auto size = frame::encode_point_cloud2(
            frame, {.frame_id = config_.frame_id}, {sample->bytes(), capacity});
        if (!size) {
            ddsi_serdata_unref(&sample->base);
            return size.error();
        }
        sample->set_size(*size);
        // Takes over our reference, whatever the outcome.
        const dds_return_t rc = dds_writecdr(writer_, &sample->base);
        if (rc == DDS_RETCODE_TIMEOUT)
            return Error("a reliable subscriber held the writer's history full: frame dropped");
        if (rc < 0) return dds_error("writing the frame failed", rc);
        return {};
    }

    PublisherConfig config_;
    std::uint32_t domain_;
    Entity participant_;
    dds_entity_t writer_;
    ddsi_sertype* type_;  // the topic's, which holds it while the participant lives
    std::atomic<std::uint64_t> frames_sent_{0};
    std::atomic<std::uint64_t> frames_dropped_{0};
};

}  // namespace

bool publishing_available() {
    return true;
}

Result<std::unique_ptr<FramePublisher>> FramePublisher::create(const PublisherConfig& config) {
    PELION_TRY_STATUS(config.validate());
    PELION_TRY(const std::uint32_t domain, config.resolved_domain());
    const std::string topic_name = config.dds_topic();

    Entity participant(dds_create_participant(domain, nullptr, nullptr));
    if (participant.handle < 0)
        return dds_error(fmt::format("cannot join DDS domain {}", domain), participant.handle);

    auto* ours = new ddsi_sertype{};
    ddsi_sertype_init(ours, kPointCloud2TypeName, &kTypeOps, &kSampleOps, true);
    ddsi_sertype* type = ours;  // the domain's registered equal type, if there is one
    const Qos qos = writer_qos(config.qos);
    const dds_entity_t topic =
        dds_create_topic_sertype(participant.handle, topic_name.c_str(), &type, qos.get(),
                                 nullptr, nullptr);
    if (topic < 0) {
        ddsi_sertype_unref(type);  // not taken over by a topic
        return dds_error(fmt::format("cannot create DDS topic {}", topic_name), topic);
    }
    const dds_entity_t writer = dds_create_writer(participant.handle, topic, qos.get(), nullptr);
    if (writer < 0)
        return dds_error(fmt::format("cannot create a DDS writer on {}", topic_name), writer);
    logger.info("publishing {} as DDS topic {} on domain {}, QoS {}", config.topic, topic_name,
                domain, to_string(config.qos));
    return std::unique_ptr<FramePublisher>(
        std::make_unique<CyclonePublisher>(config, domain, std::move(participant), writer, type));
}

}  // namespace pelion::dds
