// The credentials file in a temporary home directory: its exact layout, its
// permissions, reading it back in other layouts, and the failures that the
// platform reports.
#include "config/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "testing/process.h"

namespace config {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> entriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned permissionsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A temporary HOME and the usual umask 022 for each test; both are put back
// afterwards.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    setHome(home());
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  static void setHome(const std::string& value) { ::setenv("HOME", value.c_str(), 1); }
  std::string home() const { return temp_.path(); }
  fs::path directory() const { return fs::path(home()) / ".tarvo"; }
  fs::path file() const { return directory() / "credentials.json"; }

 private:
  testsupport::TempDir temp_;
  std::optional<std::string> oldHome_;
  mode_t oldUmask_ = 022;
};

TEST_F(CredentialsTest, SavesFiveLinesWithOwnerOnlyPermissionsAndLoadsThemBack) {
  const Credentials saved{.AccessToken = "tok<&>en", .UserID = 7, .Username = "bob"};
  ASSERT_TRUE(SaveCredentials(saved).has_value());

  EXPECT_EQ(readFile(file()),
            "{\n"
            "  \"access_token\": \"tok\\u003c\\u0026\\u003een\",\n"
            "  \"user_id\": 7,\n"
            "  \"username\": \"bob\"\n"
            "}");
  EXPECT_EQ(permissionsOf(directory()), 0700u);
  EXPECT_EQ(permissionsOf(file()), 0600u);

  auto loaded = LoadCredentials();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->AccessToken, saved.AccessToken);
  EXPECT_EQ(loaded->UserID, 7);
  EXPECT_EQ(loaded->Username, "bob");
}

// The file holds a secret, so a save never leaves it readable by others: it is
// replaced by a new owner-only file rather than rewritten in place, whatever
// permissions the old one had. The directory is left as it is.
TEST_F(CredentialsTest, SavingOverAnExistingFileReplacesItWithAnOwnerOnlyOne) {
  fs::create_directory(directory());
  ::chmod(directory().c_str(), 0755);
  writeFile(file(), std::string(500, 'x'));
  ::chmod(file().c_str(), 0644);

  ASSERT_TRUE(SaveCredentials({.AccessToken = "t", .UserID = -1, .Username = "用户"}).has_value());
  EXPECT_EQ(readFile(file()),
            "{\n  \"access_token\": \"t\",\n  \"user_id\": -1,\n  \"username\": \"用户\"\n}");
  EXPECT_EQ(permissionsOf(file()), 0600u);
  EXPECT_EQ(permissionsOf(directory()), 0755u);
  EXPECT_EQ(entriesOf(directory()), std::vector<std::string>{"credentials.json"});
}

// Only a regular file of sensible size is read. Whatever else sits at the
// file's place, the load fails with a clear message without following a link,
// waiting on a FIFO or reading a directory; a sign-in then saves a regular
// file in its place without writing through a link.
TEST_F(CredentialsTest, OnlyARegularFileOfAtMost64KiBIsRead) {
  const std::string valid = R"({"access_token":"from-elsewhere"})";
  struct Case {
    const char* name;
    std::function<void()> place;  // puts something at the file's place
    std::string message;          // empty: the load succeeds
    bool saveReplaces;            // a later save puts a regular file there
  };
  const fs::path elsewhere = fs::path(home()) / "elsewhere.json";
  const std::string path = file().string();
  const Case cases[] = {
      {"symbolic link to a valid file", [&] { fs::create_symlink(elsewhere, file()); },
       "open " + path + ": a symbolic link, not a regular file", true},
      {"dangling symbolic link", [&] { fs::create_symlink(fs::path(home()) / "nowhere", file()); },
       "open " + path + ": a symbolic link, not a regular file", true},
      // With no writer, a blocking open would never return.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
       "open " + path + ": not a regular file", true},
      {"directory", [&] { fs::create_directory(file()); }, "open " + path + ": not a regular file",
       false},
      {"64 KiB + 1", [&] { writeFile(file(), valid + std::string(65536 + 1 - valid.size(), ' ')); },
       "read " + path + ": larger than 65536 bytes", true},
      {"exactly 64 KiB", [&] { writeFile(file(), valid + std::string(65536 - valid.size(), ' ')); },
       "", true},
  };
  fs::create_directory(directory());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(elsewhere, valid);
    c.place();
    auto loaded = LoadCredentials();
    if (c.message.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(loaded->AccessToken, "from-elsewhere");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message(), c.message);
    }

    auto saved = SaveCredentials({.AccessToken = "new"});
    EXPECT_EQ(saved.has_value(), c.saveReplaces);
    if (c.saveReplaces) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
      EXPECT_EQ(permissionsOf(file()), 0600u);
    }
    // Neither the link's target nor a temporary file is left changed behind.
    EXPECT_EQ(readFile(elsewhere), valid);
    EXPECT_EQ(entriesOf(directory()), std::vector<std::string>{"credentials.json"});
    fs::remove_all(file());
  }
}

// Waits for the creation of a save's temporary file in the watched directory
// and tells whether one came within the time limit.
bool temporaryFileCreated(int watch, std::chrono::seconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) std::array<char, 4096> events{};
  while (std::chrono::steady_clock::now() < giveUp) {
    pollfd ready{.fd = watch, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(watch, events.data(), events.size());
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      if (event->len > 0 && std::string_view(event->name).starts_with(".credentials.json.")) {
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

// A save that is cut off at any moment, here by SIGKILL at random points in a
// child that saves two different records over and over, leaves one whole
// record in the file: never an empty, short or mixed one. The kills must
// have landed inside saves (a temporary file left behind shows it), or the
// test proved nothing. So each kill falls a random time after the child has
// created a save's temporary file, which the parent hears of from the
// kernel: however slowly the child gets there on a busy machine, the kill
// comes when it is saving.
TEST_F(CredentialsTest, AKilledSaveLeavesTheOldRecordOrTheNewOne) {
  const Credentials shortOne{.AccessToken = "a", .UserID = 1, .Username = "short"};
  const Credentials longOne{
      .AccessToken = std::string(8000, 'T'), .UserID = 2, .Username = std::string(3000, 'L')};
  const std::string wholeRecords[] = {encodeCredentials(shortOne), encodeCredentials(longOne)};
  ASSERT_TRUE(SaveCredentials(shortOne).has_value());
  const base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), directory().c_str(), IN_CREATE), 0);

  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed makes a failure replayable
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayMicroseconds(0, 3000);
  int killedInsideASave = 0;
  constexpr int kKills = 150;
  for (int i = 0; i < kKills; ++i) {
    // Events of the cleaning up after the last kill are not this child's.
    std::array<char, 4096> stale{};
    while (::read(watch.get(), stale.data(), stale.size()) > 0) {
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned n = 0;; ++n) {
        if (!SaveCredentials(n % 2 == 0 ? longOne : shortOne)) ::_exit(3);
      }
    }
    const bool saving = temporaryFileCreated(watch.get(), std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(saving) << "the child never began a save";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own, status " << status;

    const std::string content = readFile(file());
    ASSERT_TRUE(content == wholeRecords[0] || content == wholeRecords[1])
        << "after kill " << i << " the file holds " << content.size() << " bytes";
    auto loaded = LoadCredentials();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();

    const std::vector<std::string> entries = entriesOf(directory());
    if (entries.size() > 1) {
      ++killedInsideASave;
      for (const std::string& entry : entries) {
        if (entry != "credentials.json") fs::remove(directory() / entry);
      }
    }
  }
  EXPECT_GT(killedInsideASave, 0) << "no kill landed inside a save";
}

TEST_F(CredentialsTest, LoadsAnyLayoutAndRejectsWrongTypes) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<Credentials> expected;  // nothing: the load must fail
  };
  const Case cases[] = {
      {"empty object", "{}", Credentials{}},
      {"keys in capitals", R"({"ACCESS_TOKEN": "abc", "User_Id": 42, "USERNAME": "Ann"})",
       Credentials{"abc", 42, "Ann"}},
      // Unknown keys of any type are skipped; null leaves a member empty.
      {"compact with extra keys and nulls",
       R"({"extra":{"a":[1,2]},"access_token":null,"user_id":9,"username":"z","more":1.5})",
       Credentials{"", 9, "z"}},
      {"exact key wins over a case-insensitive one", R"({"USER_ID": 1, "user_id": 2})",
       Credentials{"", 2, ""}},
      {"id as a string", R"({"user_id": "7"})", std::nullopt},
      {"token as a number", R"({"access_token": 5})", std::nullopt},
      {"id with a fraction", R"({"user_id": 1.5})", std::nullopt},
      {"an array", "[]", std::nullopt},
      {"malformed", R"({"access_token": "abc")", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  fs::create_directory(directory());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file(), c.content);
    auto loaded = LoadCredentials();
    if (!c.expected) {
      EXPECT_FALSE(loaded.has_value());
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->AccessToken, c.expected->AccessToken);
    EXPECT_EQ(loaded->UserID, c.expected->UserID);
    EXPECT_EQ(loaded->Username, c.expected->Username);
  }
}

TEST_F(CredentialsTest, LoadingWithoutAFileCreatesTheDirectoryAndFailsWithThePlatformsText) {
  auto loaded = LoadCredentials();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "open " + file().string() + ": No such file or directory");
  EXPECT_TRUE(loaded.error().has(std::errc::no_such_file_or_directory));
  EXPECT_EQ(permissionsOf(directory()), 0700u);
}

TEST_F(CredentialsTest, MissingParentsOfTheDirectoryAreCreatedAndTheHomePathIsCleaned) {
  setHome(home() + "//a/b/");
  auto loaded = LoadCredentials();
  ASSERT_FALSE(loaded.has_value());
  const fs::path cleaned = fs::path(home()) / "a" / "b" / ".tarvo";
  EXPECT_EQ(loaded.error().message(),
            "open " + (cleaned / "credentials.json").string() + ": No such file or directory");
  EXPECT_EQ(permissionsOf(fs::path(home()) / "a"), 0700u);
  EXPECT_EQ(permissionsOf(fs::path(home()) / "a" / "b"), 0700u);
  EXPECT_EQ(permissionsOf(cleaned), 0700u);
}

TEST_F(CredentialsTest, ClearingRemovesOnlyTheFileAndAMissingFileIsAnError) {
  ASSERT_TRUE(SaveCredentials({.AccessToken = "t"}).has_value());
  ASSERT_TRUE(ClearCredentials().has_value());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(directory()));

  auto again = ClearCredentials();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "remove " + file().string() + ": No such file or directory");
  EXPECT_TRUE(fs::is_directory(directory()));
}

TEST_F(CredentialsTest, EveryOperationFailsWithoutAUsableHomeOrWhenTheDirectoryIsAFile) {
  struct Case {
    const char* name;
    std::optional<std::string> home;  // nothing: HOME unset
    bool tarvoIsAFile;
    std::string message;
  };
  const Case cases[] = {
      {"HOME unset", std::nullopt, false, "HOME is not set"},
      {"HOME empty", "", false, "HOME is not set"},
      {".tarvo is a file", home(), true, "mkdir " + directory().string() + ": Not a directory"},
  };
  // A relative path would land in the working directory, so that is the
  // temporary home too while this test runs.
  const fs::path workingDirectory = fs::current_path();
  fs::current_path(home());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      setHome(*c.home);
    } else {
      ::unsetenv("HOME");
    }
    if (c.tarvoIsAFile) writeFile(directory(), "not a directory");

    auto loaded = LoadCredentials();
    auto saved = SaveCredentials({.AccessToken = "t"});
    auto cleared = ClearCredentials();
    ASSERT_FALSE(loaded.has_value());
    ASSERT_FALSE(saved.has_value());
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(loaded.error().message(), c.message);
    EXPECT_EQ(saved.error().message(), c.message);
    EXPECT_EQ(cleared.error().message(), c.message);
    if (c.tarvoIsAFile) {
      EXPECT_EQ(readFile(directory()), "not a directory");
    } else {
      EXPECT_TRUE(fs::is_empty(home()));
    }
  }
  fs::current_path(workingDirectory);
}

}  // namespace
}  // namespace config
