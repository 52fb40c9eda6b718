/*
 * Tests how the emulator picks and prepares the folder that holds its memory images. The first
 * test runs a table of cases through PrepareDataFolder: an explicit --data-dir comes first, then
 * the program folder when it takes images, then the per-user folder; a refusal yields no path and
 * an error naming the cause. FolderTakesNewFiles is probed on a folder, a missing path and a file.
 * PerUserDataFolder gets its environment through a lookup function, so each table row supplies its
 * own variables.
 */
#include "cli/data_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "cli/image_command_runner.h"
#include "support/temp_dir.h"

namespace kpx::cli {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Where the images go without and with --data-dir, for a portable copy, an installed program and
// a user whose environment names no folder of their own.
TEST(PrepareDataFolder, ChoosesTheNamedFolderThenThePortableOneThenTheUsersOwn) {
  TempDir dir;
  // A one-byte file stands where a folder is expected, so making a folder at it or beneath it must
  // fail.
  test::WriteFileBytes(dir / "file", {1});
  struct Case {
    const char* name;
    std::optional<fs::path> dataDir;
    bool programFolderTakesImages;
    fs::path perUserFolder;
    std::optional<fs::path> expected;  // empty: refused
    const char* errorPart;
  };
  const fs::path perUser = dir / "home" / ".local" / "share" / "kpx-emulator";
  const Case cases[] = {
      {"named, made with its parents", dir / "named" / "deep", true, perUser, dir / "named" / "deep", ""},
      {"named but a file", dir / "file", true, perUser, std::nullopt, "Невозможно создать папку"},
      {"portable copy", std::nullopt, true, perUser, dir / "program", ""},
      {"installed: the user's own, made with its parents", std::nullopt, false, perUser, perUser, ""},
      {"installed, the user's own under a file", std::nullopt, false, dir / "file" / "kpx", std::nullopt,
       "Невозможно создать папку"},
      {"installed, no user's own", std::nullopt, false, fs::path(), std::nullopt, "--data-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing home before each case makes the final existence check depend on that case alone;
    // otherwise the folder made by the fourth row would still exist in the later rows.
    fs::remove_all(dir / "home");
    Options options;
    options.dataDir = c.dataDir;
    const DataFolderPlaces places{dir / "program", c.programFolderTakesImages, c.perUserFolder};
    std::string error;
    const std::optional<fs::path> folder = PrepareDataFolder(options, places, error);
    // Mapping a refusal to the text "(refused)" lets one comparison cover both outcomes and print
    // readably.
    EXPECT_EQ(folder.value_or("(refused)").string(), c.expected.value_or("(refused)").string());
    if (c.expected) {
      // The test never creates dir/program, so the portable case is accepted here without that
      // folder existing.
      EXPECT_TRUE(fs::is_directory(*c.expected) || *c.expected == places.programFolder);
    } else {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
    // The user's folder is made only when it is the one chosen.
    EXPECT_EQ(fs::exists(perUser), c.expected == perUser);
  }
}

TEST(FolderTakesNewFiles, AnswersForTheFolderAndLeavesNothingThere) {
  TempDir dir;
  // The probe must answer true for a writable folder yet leave no file behind.
  EXPECT_TRUE(FolderTakesNewFiles(dir.path));
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_FALSE(FolderTakesNewFiles(dir / "missing"));
  test::WriteFileBytes(dir / "file", {1});
  EXPECT_FALSE(FolderTakesNewFiles(dir / "file"));
  // The tests' own folder is a build folder: a portable copy's.
  EXPECT_TRUE(SystemDataFolderPlaces().programFolderTakesImages);
}

TEST(PerUserDataFolder, FollowsTheEnvironment) {
  using Environment = std::map<std::string, fs::path>;
  struct Case {
    Environment environment;
    fs::path expected;
  };
#ifdef _WIN32
  // Only an absolute LOCALAPPDATA counts; a relative value or none gives an empty path.
  const Case cases[] = {
      {{{"LOCALAPPDATA", L"C:\\Users\\Оператор\\AppData\\Local"}},
       L"C:\\Users\\Оператор\\AppData\\Local\\kpx-emulator"},
      {{{"LOCALAPPDATA", "AppData"}}, ""},
      {{}, ""},
  };
#else
  // XDG_DATA_HOME is used only when it is set, non-empty and absolute; otherwise HOME/.local/share
  // is used, and a relative or missing HOME gives an empty path.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/op"}}, "/data/kpx-emulator"},
      {{{"HOME", "/home/op"}}, "/home/op/.local/share/kpx-emulator"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/op"}}, "/home/op/.local/share/kpx-emulator"},
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/op"}}, "/home/op/.local/share/kpx-emulator"},
      {{{"HOME", "op"}}, ""},
      {{}, ""},
  };
#endif
  for (const Case& c : cases) {
    // The pointer difference gives the row's index, since cases is a plain array.
    SCOPED_TRACE("row " + std::to_string(&c - cases));
    // Unset names come back as an empty path, which matches how the table rows leave variables
    // out.
    const fs::path folder = PerUserDataFolder([&c](const char* name) {
      const auto found = c.environment.find(name);
      return found != c.environment.end() ? found->second : fs::path();
    });
    EXPECT_EQ(folder.string(), c.expected.string());
  }
}

}  // namespace
}  // namespace kpx::cli
