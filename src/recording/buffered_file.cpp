#include "recording/buffered_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace pelion::recording {

Error system_error(int error_number) {
    return Error(std::generic_category().message(error_number));
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    (void)close();
}

Status FileDescriptor::close() {
    if (fd_ < 0) return {};
    // The descriptor is released whatever close(2) reports; retrying could close another's.
    const int result = ::close(release());
    if (result != 0 && errno != EINTR) return system_error(errno);
    return {};
}

// ---- writer -----------------------------------------------------------------------------

BufferedFileWriter::BufferedFileWriter(FileDescriptor fd, std::size_t buffer_size)
    : fd_(std::move(fd)), buffer_size_(buffer_size) {
    buffer_.reserve(buffer_size_);
}

Result<BufferedFileWriter> BufferedFileWriter::create_new(const std::filesystem::path& path,
                                                          std::size_t buffer_size) {
    // O_EXCL: an existing file, or a link planted at the path, is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    return BufferedFileWriter(FileDescriptor(fd), buffer_size);
}

// Passing RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process (the default in
// C programs) and leaves a torn record; checked beforehand, the write is an ordinary error and
// the caller can keep the file whole. The limit is read each time: the process may change it.
Status BufferedFileWriter::check_size_limit(std::uint64_t bytes) const {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return system_error(errno);
    if (limit.rlim_cur == RLIM_INFINITY || offset_ + bytes <= limit.rlim_cur) return {};
    return system_error(EFBIG).context(
        fmt::format("writing {} bytes at offset {} would pass the file-size limit of {} bytes",
                    bytes, offset_, limit.rlim_cur));
}

Status BufferedFileWriter::write_all(std::span<const std::uint8_t> head,
                                     std::span<const std::uint8_t> tail) {
    // A flush with nothing buffered (the recorder's after every record) needs no system call.
    if (head.empty() && tail.empty()) return {};
    PELION_TRY_STATUS(check_size_limit(head.size() + tail.size()));
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        const ssize_t written = ::writev(fd_.get(), next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        offset_ += static_cast<std::uint64_t>(written);
        auto remaining = static_cast<std::size_t>(written);
        while (count > 0 && remaining >= next->iov_len) {
            remaining -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + remaining;
            next->iov_len -= remaining;
        }
    }
    return {};
}

Status BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
    if (!fd_.is_open()) return Error("File is closed");
    if (buffer_.size() + bytes.size() <= buffer_size_) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    // Too big to gather: the buffered bytes and this piece go out together.
    Status status = write_all(buffer_, bytes);
    buffer_.clear();
    return status;
}

Status BufferedFileWriter::flush() {
    if (!fd_.is_open()) return Error("File is closed");
    Status status = write_all(buffer_, {});
    buffer_.clear();
    return status;
}

Status BufferedFileWriter::truncate_to(std::uint64_t size) {
    if (!fd_.is_open()) return Error("File is closed");
    buffer_.clear();
    const auto offset = static_cast<off_t>(size);
    if (::ftruncate(fd_.get(), offset) != 0 || ::lseek(fd_.get(), offset, SEEK_SET) < 0)
        return system_error(errno);
    offset_ = size;
    return {};
}

Status BufferedFileWriter::close() {
    if (!fd_.is_open()) return {};
    Status flushed = flush();
    Status closed = fd_.close();
    if (!flushed) return flushed;
    return closed;
}

// ---- reader -----------------------------------------------------------------------------

BufferedFileReader::BufferedFileReader(FileDescriptor fd)
    : fd_(std::move(fd)), buffer_(kIoBufferSize) {}

Result<BufferedFileReader> BufferedFileReader::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return BufferedFileReader(FileDescriptor(fd));
}

Result<std::size_t> BufferedFileReader::read_full(std::span<std::uint8_t> out) {
    std::size_t filled = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, filled);
    begin_ += filled;
    while (filled < out.size()) {
        // The buffer is empty here. A large remainder is read in place, with the buffer
        // refilled by the same call; a small one goes through the buffer.
        const std::size_t wanted = out.size() - filled;
        ssize_t got;
        if (wanted >= buffer_.size()) {
            iovec parts[2] = {{out.data() + filled, wanted}, {buffer_.data(), buffer_.size()}};
            got = ::readv(fd_.get(), parts, 2);
        } else {
            got = ::read(fd_.get(), buffer_.data(), buffer_.size());
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (got == 0) break;
        auto received = static_cast<std::size_t>(got);
        if (wanted >= buffer_.size()) {
            const std::size_t direct = std::min(received, wanted);
            filled += direct;
            begin_ = 0;
            end_ = received - direct;
        } else {
            const std::size_t taken = std::min(received, wanted);
            std::memcpy(out.data() + filled, buffer_.data(), taken);
            filled += taken;
            begin_ = taken;
            end_ = received;
        }
    }
    return filled;
}

Status BufferedFileReader::skip(std::uint64_t count) {
    const std::size_t buffered = end_ - begin_;
    if (count <= buffered) {
        begin_ += static_cast<std::size_t>(count);
        return {};
    }
    if (::lseek(fd_.get(), static_cast<off_t>(count - buffered), SEEK_CUR) < 0)
        return system_error(errno);
    begin_ = end_ = 0;
    return {};
}

Result<std::optional<std::uint64_t>> BufferedFileReader::bytes_left() const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return system_error(errno);
    if (!S_ISREG(info.st_mode)) return std::optional<std::uint64_t>();
    const off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (position < 0) return system_error(errno);
    // The descriptor is ahead of the reader by the buffered bytes.
    const auto end = static_cast<std::uint64_t>(info.st_size);
    const auto at = static_cast<std::uint64_t>(position) - (end_ - begin_);
    return std::optional<std::uint64_t>(end > at ? end - at : 0);
}

Status BufferedFileReader::seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return system_error(errno);
    begin_ = end_ = 0;
    return {};
}

}  // namespace pelion::recording
