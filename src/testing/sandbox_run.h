// Whole runs of the real program binary for tests: one run inside the sandbox
// of lab/sandbox/, where the program's built-in service and probe servers are
// played by the stand-in, and what came out of it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace testsupport {

struct SandboxRun {
  std::vector<std::string> args;
  // The program's environment besides HOME, PATH and SSL_CERT_FILE, which the
  // sandbox sets: the locale variables, for instance.
  std::map<std::string, std::string> environment;
  // The stand-in's scenario, set before the program starts.
  std::string scenario = "{}";
  // The account stored before the run: none, one signed in at the stand-in
  // (a valid token), or the given file content as it is.
  enum class Account { kNone, kSignedIn, kFile };
  Account account = Account::kNone;
  std::string credentialsFile;
  // The credentials directory as the program finds it, besides what `account`
  // puts there: a symbolic link to a directory elsewhere in HOME, its
  // permissions and owner (through the link, those of where it leads), the
  // credentials file's permissions, and files that killed saves left behind.
  struct Directory {
    bool link = false;
    std::optional<unsigned> mode;
    std::optional<unsigned> owner;
    std::optional<unsigned> credentialsMode;
    std::vector<std::string> staleTemporaries;
  };
  Directory directory;
  // The program's HOME: one that the test made and keeps, so that runs can
  // follow each other in it, or empty for a fresh one.
  std::string home;
  // The program's file-creation mask, or this process's own.
  std::optional<unsigned> umask;
  // No stand-in at all: every connection to the service is refused.
  bool noService = false;
  // A browser run: its phases are followed through the state endpoint, and
  // once the last one has settled the program is interrupted (SIGINT).
  bool gui = false;
  // No xdg-open at all, as on a machine without a desktop.
  bool noBrowser = false;
  // The program's standard output: a file that `out` is read from, closed
  // when the program starts, /dev/full, where every write fails, or a pipe
  // whose reader has gone before the program starts.
  enum class Stdout { kFile, kClosed, kFull, kBrokenPipe };
  Stdout stdoutTo = Stdout::kFile;
};

struct SandboxOutcome {
  int exitStatus = -1;  // -1 when a signal ended the program
  int signal = 0;       // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
  // The harness's summary.json: "xdg_open" (one argument list per call),
  // "xdg_open_descriptors" (per call, each descriptor open in it and what it
  // leads to),
  // "credentials_before"/"credentials_after" (text or null),
  // "credentials_mode" (octal text or null), "tarvo" (the credentials
  // directory afterwards: "mode", "owner", "link" and "entries"; null when
  // there is none), "home" (the program's HOME), "requests" and
  // "udp_events" (the stand-in's logs of the program's run); for a browser run
  // "gui": "url", "states" (each state that differed from the one before),
  // "final_reached", "alive_after_final" and "served_after_final" (the state
  // endpoint still answered the final phase once it had settled).
  nlohmann::json summary;

  // The logged requests to `path`, in order.
  std::vector<nlohmann::json> requestsTo(const std::string& path) const;
  // The access tokens of the credentials file before and after the run.
  std::vector<std::string> storedTokens() const;
  // A browser run's states as its state endpoint gave them, in order.
  std::vector<nlohmann::json> guiStates() const;
};

base::Expected<SandboxOutcome> runInSandbox(const SandboxRun& run);

}  // namespace testsupport
