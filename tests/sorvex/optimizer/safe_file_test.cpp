/*
 * Checks that write_file_safely replaces whatever sits at the name, including a symbolic link,
 * with a new file of mode 0600 that holds only the new text, and leaves no other file in the
 * folder. When the write fails it throws FileWriteError whose text is the system's reason.
 * write_file_or_warn instead logs that reason as warning WSORVEX0036 and returns false.
 */
#include "sorvex/optimizer/safe_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/error_text.h"
#include "support/log_capture.h"
#include "optimizer_test_support.h"
#include "support/temp_dir.h"

namespace sorvex::optimizer {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using testing::mode_of;
using testing::read_file;
using sorvex::testing::TempDir;

// Only the named files are left behind: no temporary file survives a write.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeFile, ReplacesTheFileWithTheUsersOwnCopy) {
  TempDir dir;
  const auto path = dir.path() / "last_sorvex_opti_pv_data.json";
  // The old content is longer than the new, so any of its tail left over would show that the file
  // was overwritten in place rather than replaced.
  std::ofstream(path) << "old content that is longer than the new one";
  ::chmod(path.c_str(), 0644);

  const mode_t old_umask = ::umask(0);  // a lax umask must not widen the mode
  write_file_safely(path, "{\"a\": 1}");
  ::umask(old_umask);

  EXPECT_EQ(read_file(path), "{\"a\": 1}");
  // The earlier 0644 is not kept either.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("last_sorvex_opti_pv_data.json"));
}

TEST(SafeFile, ALinkAtTheNameIsReplacedNotFollowed) {
  TempDir dir;
  const auto target = dir.path() / "precious.txt";
  std::ofstream(target) << "keep me";
  const auto path = dir.path() / "last_sorvex_cp_schedule.csv";
  std::filesystem::create_symlink(target, path);

  write_file_safely(path, "2024-05-01 13:45:00,16.0\r\n");

  // The link's target keeps its content, and the link itself has become a regular file.
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path), "2024-05-01 13:45:00,16.0\r\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SafeFile, AFailedWriteNamesTheReasonAndLeavesNothingBehind) {
  TempDir dir;
  const auto blocked = dir.path() / "last_sorvex_opti_edemand_data.json";
  std::filesystem::create_directory(blocked);
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory at the name", blocked, "Is a directory"},
      {"no such folder", dir.path() / "missing" / "file.json", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { write_file_safely(c.path, "{}"); }), c.reason);
    // The same failure, checked for its type this time.
    EXPECT_THROW(write_file_safely(c.path, "{}"), FileWriteError);

    LogCapture logs;
    EXPECT_FALSE(write_file_or_warn(Logger("sorvex.optimizer"), c.path, "{}"));
    EXPECT_THAT(logs.lines(), ::testing::ElementsAre("sorvex.optimizer WARNING WSORVEX0036 Could not write " +
                                                     c.path.string() + ": " + c.reason));
  }
  // Both failures leave the blocking directory in place and add nothing beside it.
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("last_sorvex_opti_edemand_data.json"));
}

}  // namespace
}  // namespace sorvex::optimizer
