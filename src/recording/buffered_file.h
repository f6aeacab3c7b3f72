// Buffered sequential file I/O over a descriptor, sized for frame records: small pieces are
// gathered in a buffer (8192 bytes unless the writer asks for more), and a large piece goes out
// (or comes in) together with the buffer in one vectored system call, so a whole frame record
// costs one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace pelion::recording {

inline constexpr std::size_t kIoBufferSize = 8192;

// Owns a file descriptor.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor; reports what close(2) reports.
    Status close();

  private:
    int fd_ = -1;
};

class BufferedFileWriter {
  public:
    // Creates `path`, which must not exist yet, with permissions 0666 before the umask. Pieces
    // are gathered until `buffer_size` bytes are buffered.
    static Result<BufferedFileWriter> create_new(const std::filesystem::path& path,
                                                 std::size_t buffer_size = kIoBufferSize);

    // Buffers `bytes`, writing out when the buffer would overflow. After an error the buffered
    // bytes are dropped and an unknown part of them may have reached the file. A write that
    // would pass the process's file-size limit fails whole, before anything is written.
    Status write(std::span<const std::uint8_t> bytes);
    Status flush();
    // Drops buffered bytes and cuts the file back to `size` bytes, writing on from there.
    Status truncate_to(std::uint64_t size);
    // Flushes and closes; the first error wins.
    Status close();

  private:
    BufferedFileWriter(FileDescriptor fd, std::size_t buffer_size);
    Status write_all(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
    Status check_size_limit(std::uint64_t bytes) const;

    FileDescriptor fd_;
    std::size_t buffer_size_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t offset_ = 0;  // where the next write lands
};

class BufferedFileReader {
  public:
    static Result<BufferedFileReader> open(const std::filesystem::path& path);

    // Fills `out` unless the file ends first; returns the number of bytes read.
    Result<std::size_t> read_full(std::span<std::uint8_t> out);
    // Moves `count` bytes forward without reading them.
    Status skip(std::uint64_t count);
    // Bytes between the read position and the end of the file; nothing for a file whose size
    // is not known (a pipe).
    Result<std::optional<std::uint64_t>> bytes_left() const;
    // Moves to the absolute `offset`, dropping buffered bytes.
    Status seek(std::uint64_t offset);

  private:
    explicit BufferedFileReader(FileDescriptor fd);

    FileDescriptor fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

// "text of errno" for system call failures.
Error system_error(int error_number);

}  // namespace pelion::recording
