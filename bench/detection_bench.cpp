// Whole detections on loopback against the stand-in, one kind of NAT at a
// time, with the program's real waits. For each kind it reports the wall
// time, the wall time minus the waits that the procedure itself imposes
// (listening windows that must run out and the pauses between probe
// attempts), and how many TLS connections the probe orders of one detection
// opened.
//
// Usage: detection_bench [runs per kind, default 3]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "nat/detect.h"
#include "testing/standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

struct Kind {
  const char* name;
  const char* scenario;
  int level;
  // Windows that run out without a marker, and pauses between attempts.
  int emptyWindows;
  int pauses;
};

// Under EIF the first marker arrives at once; under ADF the different-IP
// probe's two windows run out; under APDF all four do.
const Kind kKinds[] = {
    {"level 1 (EIM, EIF)", R"({"mapping":"EIM","filtering":"EIF"})", 1, 0, 0},
    {"level 2 (EIM, ADF)", R"({"mapping":"EIM","filtering":"ADF"})", 2, 2, 1},
    {"level 3 (EIM, APDF)", R"({"mapping":"EIM","filtering":"APDF"})", 3, 4, 2},
    {"level 4 (ADM)", R"({"mapping":"ADM","filtering":"EIF"})", 4, 0, 0},
    {"level 4 (APDM)", R"({"mapping":"APDM","filtering":"EIF"})", 4, 0, 0},
};

struct Sample {
  double wallMs;
  double overheadMs;
  size_t handshakes;
  size_t probeRequests;
};

// The progress lines are not wanted between the table's rows.
class Silent final : public nat::DetectionProgress {
 public:
  void section(std::string_view) override {}
  void step(const nat::StepEvent&) override {}
};

int fail(const std::string& message) {
  std::cerr << "detection_bench: " << message << '\n';
  return 1;
}

// The runs per kind as given on the command line: a whole number from 1.
std::optional<int> runsFrom(const std::string& text) {
  int runs = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, runs);
  if (parsed.ec != std::errc{} || parsed.ptr != end || runs < 1) return std::nullopt;
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  if (argc > 1) {
    const auto given = runsFrom(argv[1]);
    if (!given)
      return fail(std::string("runs per kind must be a whole number from 1, not ") + argv[1]);
    runs = *given;
  }

  auto started = testsupport::StandIn::start();
  if (!started) return fail(started.error().message());
  testsupport::StandIn& standIn = *started;
  // Only this process's own client is pointed at the test CA.
  setenv("SSL_CERT_FILE", standIn.caFile().c_str(), 1);

  Silent progress;
  nat::DetectionSettings settings;
  settings.servers = {
      {standIn.serverA(), {standIn.stunPort(0), standIn.stunPort(1)}, standIn.probePort()},
      {standIn.serverB(), {standIn.stunPort(0), standIn.stunPort(1)}, standIn.probePort()},
  };
  settings.probe.apiUrl = standIn.apiBaseUrl() + "/api/cli/probe-send.php";
  const auto window = std::chrono::duration<double, std::milli>(settings.probe.listenWindow);
  const auto pause = std::chrono::duration<double, std::milli>(settings.probe.pauseBetweenAttempts);

  std::printf("%d runs per kind; real timings (window %.0f ms, pause %.0f ms)\n", runs,
              window.count(), pause.count());
  std::printf("%-22s %10s %10s %10s %12s %12s %11s %9s\n", "kind", "wall med", "mandated",
              "overh med", "overh min", "overh max", "handshakes", "orders");
  for (const Kind& kind : kKinds) {
    if (auto set = standIn.setScenario(kind.scenario); !set) return fail(set.error().message());
    const double mandatedMs = kind.emptyWindows * window.count() + kind.pauses * pause.count();
    std::vector<Sample> samples;
    for (int run = 0; run < runs; ++run) {
      const size_t requestsBefore = standIn.requests().size();
      // Each detection creates its own probe client on its first order,
      // inside the timed span, as in the program.
      const auto start = Clock::now();
      auto result = nat::detectAgainst(settings, progress);
      const double wallMs = Milliseconds(Clock::now() - start).count();
      if (!result) return fail(std::string(kind.name) + ": " + result.error().message());
      if (result->NATLevel != kind.level) {
        return fail(std::string(kind.name) + ": got level " + std::to_string(result->NATLevel));
      }
      std::set<int> connections;
      size_t probeRequests = 0;
      const auto requests = standIn.requests();
      for (size_t i = requestsBefore; i < requests.size(); ++i) {
        connections.insert(requests[i].value("connection", 0));
        ++probeRequests;
      }
      samples.push_back({wallMs, wallMs - mandatedMs, connections.size(), probeRequests});
    }
    std::vector<double> walls, overheads;
    size_t maxHandshakes = 0, maxRequests = 0;
    for (const Sample& s : samples) {
      walls.push_back(s.wallMs);
      overheads.push_back(s.overheadMs);
      maxHandshakes = std::max(maxHandshakes, s.handshakes);
      maxRequests = std::max(maxRequests, s.probeRequests);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(overheads.begin(), overheads.end());
    std::printf("%-22s %8.1fms %8.0fms %8.1fms %10.1fms %10.1fms %11zu %9zu\n", kind.name,
                walls[walls.size() / 2], mandatedMs, overheads[overheads.size() / 2],
                overheads.front(), overheads.back(), maxHandshakes, maxRequests);
  }
  return 0;
}
