/*
 * Builds the path of a new output file from a requested one. It splits the file name at its last
 * dot, turns stem and extension into valid UTF-8 and makes sure the directory exists. It then
 * appends an optional timestamp and split number and refuses any path that already exists.
 */
#include "file_utils/output_path.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>

#include "common/logging.h"
#include "common/utf8.h"

namespace pelion::file_utils {

namespace {

const log::Logger logger{"file_utils::filename_utils"};

// File names must be text: byte sequences that are not UTF-8 become U+FFFD.
std::string to_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The length comes from the lead byte alone, and the slice is kept only if all of it is
        // valid UTF-8. Otherwise one byte becomes U+FFFD and the scan resumes at the next byte, so
        // "a\xFFb" gives "a", U+FFFD, "b".
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return text;
}

std::string quoted(const std::filesystem::path& path) {
    return fmt::format("{:?}", path.string());
}

}  // namespace

FileNameParts split_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // Example: "a.tar.gz" splits into "a.tar" and "gz".
    if (dot == std::string::npos || dot == 0) return {std::move(name), std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::tm local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r is the reentrant POSIX form: it fills this tm instead of a shared static one.
    localtime_r(&now, &local);
    return local;
}

Result<std::filesystem::path> generate_output_path(const OutputPathOptions& options) {
    const FileNameParts parts = split_file_name(options.path);
    const std::string stem = to_utf8_lossy(parts.stem);
    const std::string extension = to_utf8_lossy(parts.extension.value_or(""));

    std::filesystem::path directory = options.path.parent_path();
    // A bare file name has an empty parent, which here means the working directory.
    if (directory.empty()) directory = ".";

    struct stat info {};
    // Any stat failure is treated as a missing directory; create_directories then reports the real
    // problem if it cannot create it.
    if (::stat(directory.c_str(), &info) != 0) {
        logger.warn("Output directory does not exist. Creating: {}", quoted(directory));
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error) {
            return Error(error.message())
                .context(fmt::format("Failed to create output directory: {}", quoted(directory)));
        }
    }

    std::string file_name = stem;
    if (options.add_timestamp) {
        const std::tm time = options.fixed_time ? *options.fixed_time : local_time_now();
        char stamp[32];
        // The stamp is 15 characters, well within 32. If it did not fit, strftime would return 0
        // and nothing would be appended.
        const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &time);
        file_name += '_';
        file_name.append(stamp, length);
    }
    // Example: stem "run", number 7 and extension "bag", with no timestamp, give "run.007.bag".
    if (options.number) file_name += fmt::format(".{:03}", *options.number);
    if (!extension.empty()) file_name += "." + extension;

    std::filesystem::path result = directory / file_name;
    // lstat also counts a dangling symbolic link at the target as an existing file.
    if (::lstat(result.c_str(), &info) == 0) {
        return Error::format("Output file {} already exists", quoted(result));
    }
    return result;
}

}  // namespace pelion::file_utils
