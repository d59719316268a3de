// The credentials file in a temporary home directory: its exact layout, its
// permissions, reading it back in other layouts, and the failures that the
// platform reports.
#include "config/credentials.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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
#include <system_error>
#include <thread>
#include <utility>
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

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

// Another user: nobody's uid, which no test runs as.
constexpr uid_t kOtherUser = 65534;

// Gives `path` to kOtherUser, which only root can do; false elsewhere.
bool giveAway(const fs::path& path) { return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0; }

void makeDirectory(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A save's temporary file as a save leaves it, holding a token.
void placeTemporary(const fs::path& path) {
  writeFile(path, R"({"access_token":"left-behind"})");
  ::chmod(path.c_str(), 0600);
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
// test proved nothing; the next load, which is all that a run with a stored
// account does, removes what such a kill left. So each kill falls a random
// time after the child has created a save's temporary file, which the parent
// hears of from the kernel: however slowly the child gets there on a busy
// machine, the kill comes when it is saving.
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
    // A kill inside a save leaves its temporary file, with a token in it,
    // and the next load removes it: the dead save holds no lock on it any
    // more.
    if (entriesOf(directory()).size() > 1) ++killedInsideASave;
    auto loaded = LoadCredentials();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(entriesOf(directory()), std::vector<std::string>{"credentials.json"})
        << "after kill " << i << " the next load left a temporary file";
  }
  EXPECT_GT(killedInsideASave, 0) << "no kill landed inside a save";
}

// Whoever can write the directory could plant a record of their own or take
// the token of the next save, so the directory must be the user's own and
// writable by nobody else. The program's own place is tightened; a linked
// directory elsewhere and a directory of another user's are refused, and
// every operation then fails alike without touching anything.
TEST_F(CredentialsTest, OnlyADirectoryOfTheUsersOwnThatOthersCannotWriteIsUsed) {
  using Reason = RefusedDirectory::Reason;
  const fs::path elsewhere = fs::path(home()) / "elsewhere";
  const std::string dir = directory().string();
  const std::string uids =
      "uid " + std::to_string(kOtherUser) + ", not by uid " + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void()> place;        // puts something at HOME/.tarvo
    bool needsRoot;                     // gives a directory to another user
    std::optional<Reason> refused;      // nothing: the directory is used
    std::string message;                // when refused
    std::optional<unsigned> modeAfter;  // of the directory, or of what a link leads to
  };
  const Case cases[] = {
      {"own, others can write: tightened", [&] { makeDirectory(directory(), 0777); }, false,
       std::nullopt, "", 0700},
      {"own, the group can write: tightened", [&] { makeDirectory(directory(), 0770); }, false,
       std::nullopt, "", 0700},
      // The sticky bit keeps others from removing files, not from adding their own.
      {"own, sticky and writable by all: tightened", [&] { makeDirectory(directory(), 01777); },
       false, std::nullopt, "", 0700},
      {"own, others may read: left as it is", [&] { makeDirectory(directory(), 0755); }, false,
       std::nullopt, "", 0755},
      {"a link to a directory of ours that only we can write",
       [&] {
         makeDirectory(elsewhere, 0700);
         fs::create_directory_symlink(elsewhere, directory());
       },
       false, std::nullopt, "", 0700},
      {"a link to a directory of ours that others can write: refused, not changed",
       [&] {
         makeDirectory(elsewhere, 0775);
         fs::create_directory_symlink(elsewhere, directory());
       },
       false, Reason::kOthersCanWrite,
       dir + " (a link to " + elsewhere.string() + "): others can write it (mode 0775)", 0775},
      {"a link to a shared directory like /tmp, which root owns: refused, not changed",
       [&] {
         makeDirectory(elsewhere, 01777);
         fs::create_directory_symlink(elsewhere, directory());
       },
       false, Reason::kOthersCanWrite,
       dir + " (a link to " + elsewhere.string() + "): others can write it (mode 1777)", 01777},
      {"another user's directory",
       [&] {
         makeDirectory(directory(), 0700);
         ASSERT_TRUE(giveAway(directory()));
       },
       true, Reason::kOtherOwner, dir + ": owned by " + uids, 0700},
      {"a link to another user's directory",
       [&] {
         makeDirectory(elsewhere, 0755);
         ASSERT_TRUE(giveAway(elsewhere));
         fs::create_directory_symlink(elsewhere, directory());
       },
       true, Reason::kOtherOwner, dir + " (a link to " + elsewhere.string() + "): owned by " + uids,
       0755},
      {"a file", [&] { writeFile(directory(), "x"); }, false, Reason::kNotADirectory,
       "mkdir " + dir + ": Not a directory", std::nullopt},
      {"a link to a file",
       [&] {
         writeFile(elsewhere, "x");
         fs::create_symlink(elsewhere, directory());
       },
       false, Reason::kNotADirectory,
       "open " + dir + " (a link to " + elsewhere.string() + "): Not a directory", std::nullopt},
      {"a link to nothing", [&] { fs::create_symlink(elsewhere, directory()); }, false,
       Reason::kNotADirectory,
       "open " + dir + " (a link to " + elsewhere.string() + "): No such file or directory",
       std::nullopt},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      ADD_FAILURE() << "needs root to give a directory to another user";
      continue;
    }
    c.place();
    const fs::path used = fs::is_symlink(directory()) ? elsewhere : directory();
    if (c.refused) {
      auto loaded = LoadCredentials();
      auto saved = SaveCredentials({.AccessToken = "t"});
      auto cleared = ClearCredentials();
      for (const base::Error* error : {&loaded.error(), &saved.error(), &cleared.error()}) {
        EXPECT_EQ(error->message(), c.message);
        const auto* refused = error->find<RefusedDirectory>();
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->reason, *c.refused);
        EXPECT_EQ(refused->path, dir);
        EXPECT_EQ(refused->linkTarget, fs::is_symlink(directory()) ? elsewhere.string() : "");
        // The advice names the directory that a link leads to by its real path.
        EXPECT_EQ(refused->realPath, fs::is_symlink(directory()) && fs::is_directory(elsewhere)
                                         ? elsewhere.string()
                                         : "");
        EXPECT_EQ(refused->user, ::geteuid());
      }
      if (fs::is_directory(used)) {
        EXPECT_TRUE(fs::is_empty(used));
      }
    } else {
      ASSERT_TRUE(SaveCredentials({.AccessToken = "t"}).has_value());
      auto loaded = LoadCredentials();
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(loaded->AccessToken, "t");
      EXPECT_EQ(entriesOf(used), std::vector<std::string>{"credentials.json"});
    }
    if (c.modeAfter) {
      EXPECT_EQ(permissionsOf(used), *c.modeAfter);
    }
    fs::remove_all(directory());
    fs::remove_all(elsewhere);
  }
}

// Saves under a restrictive umask (0277 leaves the owner only read and
// search permission) in HOME/a/b, none of which exists yet, and loads under
// the usual one; then puts back a directory that an older run left without
// its owner's permissions, and leaves alone a linked one. Run by a user whom
// permissions bind, since root writes into a directory of mode 0500 all the
// same. Gives what went wrong, one line each, or nothing.
std::string restrictiveUmaskRuns(const fs::path& home) {
  std::ostringstream wrong;
  const auto expectMode = [&](const fs::path& path, unsigned mode) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || (info.st_mode & 07777) != mode) {
      wrong << path.string() << ": mode " << std::oct << (info.st_mode & 07777) << ", not " << mode
            << std::dec << "\n";
    }
  };
  const fs::path dir = home / "a" / "b" / ".tarvo";
  ::setenv("HOME", (home / "a" / "b").c_str(), 1);
  ::umask(0277);
  if (auto saved = SaveCredentials({.AccessToken = "under-0277"}); !saved) {
    wrong << "save under umask 0277: " << saved.error().message() << "\n";
  }
  for (const fs::path& made : {home / "a", home / "a" / "b", dir}) expectMode(made, 0700);
  expectMode(dir / "credentials.json", 0600);
  ::umask(022);
  auto loaded = LoadCredentials();
  if (!loaded || loaded->AccessToken != "under-0277") {
    wrong << "load under umask 022: " << (loaded ? loaded->AccessToken : loaded.error().message())
          << "\n";
  }

  // What an older run may have left at the program's own place.
  for (const unsigned left : {0500u, 0300u, 0000u}) {
    ::chmod(dir.c_str(), left);
    loaded = LoadCredentials();
    if (!loaded || loaded->AccessToken != "under-0277") {
      wrong << "load from a directory of mode " << std::oct << left << std::dec << ": "
            << (loaded ? loaded->AccessToken : loaded.error().message()) << "\n";
    }
    expectMode(dir, 0700);
  }

  // A linked directory elsewhere is not changed: refused when it cannot be
  // used, and used as it is by root.
  // Nothing here may throw: in a child process, that would only end it.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  const fs::path elsewhere = home / "elsewhere";
  if (::mkdir(elsewhere.c_str(), 0500) != 0 || ::chmod(elsewhere.c_str(), 0500) != 0 ||
      ::symlink(elsewhere.c_str(), dir.c_str()) != 0) {
    return wrong.str() + "cannot link " + dir.string() + " to " + elsewhere.string();
  }
  auto saved = SaveCredentials({.AccessToken = "t"});
  if (::geteuid() == 0) {
    if (!saved) wrong << "root's save through a link: " << saved.error().message() << "\n";
  } else {
    const std::string message = dir.string() + " (a link to " + elsewhere.string() +
                                "): not readable, writable and searchable (mode 0500)";
    const auto* refused = saved ? nullptr : saved.error().find<RefusedDirectory>();
    if (refused == nullptr || refused->reason != RefusedDirectory::Reason::kNoAccess ||
        refused->realPath != elsewhere.string() || saved.error().message() != message) {
      wrong << "save through a link to a directory of mode 0500: "
            << (saved ? "saved" : saved.error().message()) << "\n";
    }
  }
  expectMode(elsewhere, 0500);
  return wrong.str();
}

// Runs `body` as kOtherUser in a child process and gives its answer.
std::string asOtherUser(const std::function<std::string()>& body) {
  std::array<int, 2> pipe{};
  if (::pipe(pipe.data()) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe[0]);
    std::string answer;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
      answer = "cannot become uid " + std::to_string(kOtherUser);
    } else {
      answer = body();
    }
    const ssize_t written = ::write(pipe[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(pipe[1]);
  std::string answer;
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; (got = ::read(pipe[0], buffer.data(), buffer.size())) > 0;) {
    answer.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += "the child failed";
  return answer;
}

// A run under a restrictive umask leaves a directory and a file that later
// runs can use, whoever runs it.
TEST_F(CredentialsTest, ARestrictiveUmaskLeavesNothingThatALaterRunCannotUse) {
  const fs::path mine = fs::path(home()) / "mine";
  fs::create_directory(mine);
  EXPECT_EQ(restrictiveUmaskRuns(mine), "");
  if (::geteuid() != 0) return;  // permissions bound this user already
  // A user whom permissions bind, in a home of theirs under this test's
  // directory, which they may enter.
  const fs::path theirs = fs::path(home()) / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chmod(home().c_str(), 0711), 0);
  ASSERT_TRUE(giveAway(theirs));
  EXPECT_EQ(asOtherUser([&] { return restrictiveUmaskRuns(theirs); }), "");
}

// The token is a secret: a file that others may read or write is made
// owner-only when it is loaded, and a file of another user's is not read.
TEST_F(CredentialsTest, LoadingTightensAFileOthersMayReadAndRefusesAnotherUsersFile) {
  const std::string record = R"({"access_token":"t9","user_id":9,"username":"u"})";
  struct Case {
    unsigned mode;
    unsigned modeAfter;
  };
  const Case cases[] = {{0644, 0600}, {0604, 0600}, {0660, 0600},
                        {0622, 0600}, {0600, 0600}, {0400, 0400}};
  makeDirectory(directory(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    writeFile(file(), record);
    ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
    auto loaded = LoadCredentials();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->AccessToken, "t9");
    EXPECT_EQ(permissionsOf(file()), c.modeAfter);
    fs::remove(file());
  }

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  writeFile(file(), record);
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(giveAway(file()));
  auto loaded = LoadCredentials();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "open " + file().string() + ": owned by uid " +
                                          std::to_string(kOtherUser) + ", not by uid 0");
  EXPECT_EQ(permissionsOf(file()), 0644u);
  // A sign-in then puts a file of the user's own in its place.
  ASSERT_TRUE(SaveCredentials({.AccessToken = "mine"}).has_value());
  EXPECT_EQ(ownerOf(file()), 0u);
  EXPECT_EQ(permissionsOf(file()), 0600u);
}

// A save that was killed leaves its temporary file with the token; loading,
// saving and clearing remove such files. A save at work holds a lock on its
// own, so a file that somebody holds locked stays, and so does everything
// that is not named as a save names its files.
TEST_F(CredentialsTest, EveryOperationRemovesTheTemporaryFilesOfDeadSavesOnly) {
  makeDirectory(directory(), 0700);
  const fs::path elsewhere = fs::path(home()) / "elsewhere";
  const std::vector<std::string> kept = {
      ".credentials.json.ABCDE",    // five random characters, not six
      ".credentials.json.ABCDEFG",  // seven
      ".credentials.json.AB-DEF",   // not a letter or digit
      ".credentials.json.bak",
      ".credentials.json.link00",  // a symbolic link
      ".credentials.json.dir000",  // a directory
      ".credentials.json.live00",  // held by a save at work
      "credentials.json.Stale0",   // no leading dot
      "other",
  };
  const std::vector<std::string> stale = {".credentials.json.Stale0", ".credentials.json.a1B2c3"};
  using Operation = std::function<bool()>;  // whether the operation succeeded
  struct Case {
    const char* name;
    Operation operation;
    bool succeeds;
    bool leavesTheFile;
  };
  const Case cases[] = {
      {"save", [] { return SaveCredentials({.AccessToken = "new"}).has_value(); }, true, true},
      {"load", [] { return LoadCredentials().has_value(); }, true, true},
      {"clear", [] { return ClearCredentials().has_value(); }, true, false},
      // Nothing to load or clear: the error is reported, and the sweep is made.
      {"load without a file", [] { return LoadCredentials().has_value(); }, false, false},
      {"clear without a file", [] { return ClearCredentials().has_value(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& entry : kept) placeTemporary(directory() / entry);
    fs::remove(directory() / ".credentials.json.link00");
    fs::create_symlink(elsewhere, directory() / ".credentials.json.link00");
    fs::remove(directory() / ".credentials.json.dir000");
    fs::create_directory(directory() / ".credentials.json.dir000");
    for (const std::string& entry : stale) placeTemporary(directory() / entry);
    writeFile(elsewhere, "not ours");
    const base::UniqueFd live(::open((directory() / ".credentials.json.live00").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

    EXPECT_EQ(c.operation(), c.succeeds);
    std::vector<std::string> expected = kept;
    if (c.leavesTheFile) expected.push_back("credentials.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(directory()), expected);
    EXPECT_EQ(readFile(elsewhere), "not ours");
  }
}

// Saves made at the same moment by several processes each finish: none
// removes the temporary file of another, which is locked while its save is
// at work. Without the lock they take each other's files away before the
// rename, and saves fail.
TEST_F(CredentialsTest, ConcurrentSavesNeverRemoveEachOthersTemporaryFile) {
  constexpr int kProcesses = 3;
  constexpr int kSaves = 200;
  std::vector<std::string> records;
  std::vector<pid_t> children;
  ASSERT_TRUE(SaveCredentials({.AccessToken = "first"}).has_value());
  for (int p = 0; p < kProcesses; ++p) {
    const Credentials mine{.AccessToken = "process-" + std::to_string(p), .UserID = p};
    records.push_back(encodeCredentials(mine));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 0; n < kSaves; ++n) {
        if (!SaveCredentials(mine)) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a save failed in a child, status " << status;
  }
  EXPECT_NE(std::find(records.begin(), records.end(), readFile(file())), records.end());
  EXPECT_EQ(entriesOf(directory()), std::vector<std::string>{"credentials.json"});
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
