// Naming of output files (recordings, peak dumps): stem, optional start time and split number,
// extension, in a directory that is created when missing. Never hands out an existing path.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace pelion::file_utils {

struct OutputPathOptions {
    std::filesystem::path path;           // the requested file path
    std::optional<std::uint32_t> number;  // split number, written ".{:03}" before the extension
    bool add_timestamp = false;           // "_%Y%m%d_%H%M%S" after the stem
    std::optional<std::tm> fixed_time;    // local time for the stamp; now when absent
};

// A file name split at its last dot. A name whose only dot is its first character (".profile")
// has no extension; "name." has an empty one.
struct FileNameParts {
    std::string stem;
    std::optional<std::string> extension;
};
FileNameParts split_file_name(const std::filesystem::path& path);

// The current local time (with its UTC offset in tm_gmtoff).
std::tm local_time_now();

// <dir>/<stem>[_<YYYYmmdd_HHMMSS>][.<NNN>][.<ext>]. The directory (the parent of `path`, "."
// when it has none) is created with its missing parents. Fails with "Failed to create output
// directory: \"dir\"" or "Output file \"path\" already exists".
Result<std::filesystem::path> generate_output_path(const OutputPathOptions& options);

}  // namespace pelion::file_utils
