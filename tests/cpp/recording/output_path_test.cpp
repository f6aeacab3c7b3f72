// Output file naming: stem, time stamp, split number, extension, directory creation, refusal
// of existing targets.
#include "file_utils/output_path.h"

#include <gtest/gtest.h>

#include "common/logging.h"
#include "recording_fixture.h"

namespace pelion::file_utils {
namespace {

using recording::testing::TempDir;
namespace fs = std::filesystem;

// tm_year counts from 1900 and tm_mon from 0, so these fields produce the stamp expected in the
// naming cases below.
std::tm last_second_of_january_2024() {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 0;
    time.tm_mday = 31;
    time.tm_hour = 23;
    time.tm_min = 59;
    time.tm_sec = 59;
    return time;
}

// Runs the test inside a scratch directory, for paths relative to the working directory.
class InScratchDirectory : public ::testing::Test {
  protected:
    // Changes the process-wide working directory so relative names like peaks.csv resolve into
    // dir_. TearDown runs before dir_ is destroyed, so the process is back in its old directory
    // before the scratch one goes away.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(previous_); }

  private:
    TempDir dir_;
    fs::path previous_;
};

using OutputPath = InScratchDirectory;

TEST_F(OutputPath, NamesFromStemStampNumberAndExtension) {
    struct Case {
        const char* requested;
        std::optional<std::uint32_t> number;
        bool stamp;
        const char* expected;
    };
    // The split number is padded to three digits (1234 stays four) and goes before the last
    // extension, after any stamp. A bare name comes back prefixed with ./. A trailing dot leaves
    // no empty extension, and a leading-dot name is treated as all stem.
    const Case cases[] = {
        {"peaks.csv", std::nullopt, true, "./peaks_20240131_235959.csv"},
        {"peaks.csv", 7, false, "./peaks.007.csv"},
        {"peaks.csv", 1234, true, "./peaks_20240131_235959.1234.csv"},
        {"peaks", std::nullopt, false, "./peaks"},
        {"archive.tar.gz", 0, false, "./archive.tar.000.gz"},
        {".hidden", 3, false, "./.hidden.003"},
        {"run.", std::nullopt, false, "./run"},
    };
    for (const Case& c : cases) {
        auto path = generate_output_path({.path = c.requested,
                                          .number = c.number,
                                          .add_timestamp = c.stamp,
                                          .fixed_time = last_second_of_january_2024()});
        ASSERT_TRUE(path.ok()) << c.requested << ": " << path.error().chained();
        EXPECT_EQ(path->string(), c.expected) << c.requested;
    }
}

TEST_F(OutputPath, CreatesMissingDirectoriesWithWarning) {
    // A second TempDir gives an absolute base, so the directories created below do not depend on
    // the working directory.
    TempDir dir;
    std::vector<std::string> warnings;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view target, std::string_view message) {
            // Only warnings from the output-path log target are kept, so unrelated log lines
            // cannot change the count checked below.
            if (level == log::Level::Warn && target == "file_utils::filename_utils")
                warnings.emplace_back(message);
        });
    const fs::path nested = dir / "a/b";
    auto path = generate_output_path({.path = nested / "rec.bin"});
    ASSERT_TRUE(path.ok()) << path.error().chained();
    EXPECT_EQ(*path, nested / "rec.bin");
    EXPECT_TRUE(fs::is_directory(nested));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Output directory does not exist. Creating: \"" + nested.string() + "\"");

    // An existing directory is used silently.
    ASSERT_TRUE(generate_output_path({.path = nested / "other.bin"}).ok());
    // Still one warning: the second call found the directory already there and logged nothing.
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(OutputPath, RefusesExistingTargetsAndUncreatableDirectories) {
    TempDir dir;
    // Three known bytes are written so the size check below can show the refused call left the
    // existing file untouched.
    recording::testing::write_file(dir / "taken.bin", {1, 2, 3});
    auto taken = generate_output_path({.path = dir / "taken.bin"});
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().chained(),
              "Output file \"" + (dir / "taken.bin").string() + "\" already exists");
    EXPECT_EQ(recording::testing::read_file(dir / "taken.bin").size(), 3u);

    // A dangling link at the target counts as taken too.
    fs::create_symlink(dir / "nowhere", dir / "link.bin");
    EXPECT_FALSE(generate_output_path({.path = dir / "link.bin"}).ok());

    // A file where a directory must go.
    auto blocked = generate_output_path({.path = dir / "taken.bin/sub/rec.bin"});
    ASSERT_FALSE(blocked.ok());
    // outermost() is the top message only; the system error from the failed directory creation
    // sits beneath it as its cause.
    EXPECT_EQ(blocked.error().outermost(),
              "Failed to create output directory: \"" + (dir / "taken.bin/sub").string() + "\"");
    EXPECT_EQ(blocked.error().messages().size(), 2u);  // with the system error as cause
}

TEST_F(OutputPath, NonUtf8NamePartsAreReplaced) {
    // 0xFF and 0xFE are not valid UTF-8. Each is replaced by U+FFFD, encoded as EF BF BD, in the
    // stem and in the extension alike.
    auto path = generate_output_path({.path = "bad\xff.c\xfesv"});
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->string(), "./bad\xEF\xBF\xBD.c\xEF\xBF\xBDsv");
}

}  // namespace
}  // namespace pelion::file_utils
