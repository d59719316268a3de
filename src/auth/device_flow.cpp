#include "auth/device_flow.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "base/output.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

constexpr std::array<std::string_view, 10> kSpinnerFrames = {
    "⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏",
};

// The service asks for this pace, but polling faster than every three
// seconds would only load it for nothing.
constexpr Duration kShortestPollDelay = 3s;

// The service's seconds as a clock duration. The values come from outside,
// and the clock counts nanoseconds in 64 bits, so they are held within a
// century each way: far beyond any real lifetime or interval, and far from
// the range where the conversion or the deadline would overflow.
Duration serviceSeconds(int64_t seconds) {
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 60 * 60;
  return std::chrono::seconds(std::clamp(seconds, -kCentury, kCentury));
}

// Overwrites the spinner line from its start: a carriage return, then an
// erase to the end of the line, so that nothing of a longer spinner text
// stays visible behind a shorter line.
constexpr std::string_view kOverwriteLine = "\r\033[K";

// `text` as one value of a URL query: every byte but the unreserved
// characters of RFC 3986 (letters, digits, "-", ".", "_", "~") as "%XX".
std::string queryValue(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

base::Expected<config::Credentials> Login() { return Login(LoginEnvironment{}); }

base::Expected<config::Credentials> Login(const LoginEnvironment& environment) {
  api::Client client = api::Client::New("", environment.baseUrl);
  auto device = client.RequestDeviceCode();
  if (!device) {
    return base::failure(
        base::Error::wrap(ui::T("获取设备码失败", "failed to get device code"), device.error()));
  }

  // The code comes from the service, so it is percent-encoded: whatever it
  // holds, it cannot add parameters, a fragment or spaces to the address that
  // is shown and handed to the browser. A code of letters, digits, "-" and
  // "_" stays as it is.
  const std::string url = environment.baseUrl + "/device?code=" + queryValue(device->DeviceCode) +
                          "&lang=" + ui::T("zh-CN", "en-US");
  ui::PrintAuthInfo(url, device->UserCode);
  environment.openBrowser(url);

  const Duration pollDelay = std::max(serviceSeconds(device->Interval), kShortestPollDelay);
  const auto deadline = environment.now() + serviceSeconds(device->ExpiresIn);

  // The deadline is tested only before a cycle, so the last poll may come up
  // to one delay after it; an approval in that answer still counts.
  uint64_t cycle = 0;
  for (; environment.now() < deadline; ++cycle) {
    std::string progress = "\r  ";
    progress.append(kSpinnerFrames[cycle % kSpinnerFrames.size()])
        .append(" ")
        .append(ui::T("等待授权中...", "Waiting for authorization..."));
    base::writeStdout(progress);

    environment.sleep(pollDelay);
    // A failed poll is not the end of the sign-in: the user may still
    // approve, and the next cycle asks again.
    auto answer = client.PollDeviceToken(device->DeviceCode);
    if (!answer) continue;

    if (answer->Status == "ok") {
      config::Credentials credentials{
          .AccessToken = answer->AccessToken,
          .UserID = answer->UserID,
          .Username = answer->Username,
      };
      if (auto saved = config::SaveCredentials(credentials); !saved) {
        return base::failure(
            base::Error::wrap(ui::T("保存凭证失败", "failed to save credentials"), saved.error()));
      }
      base::writeStdout(std::string(kOverwriteLine) + "  ✓ " +
                        ui::T("登录成功，用户：", "Signed in as: ") +
                        ui::OutsideText(credentials.Username) + "\n");
      return credentials;
    }
    if (answer->Status == "expired") {
      base::writeStdout(
          std::string(kOverwriteLine) +
          ui::T("  ✗ 设备码已过期，请重新运行", "  ✗ Device code expired; run the tool again") +
          "\n");
      return base::failure(ui::T("设备码已过期", "device code expired"));
    }
  }
  // The spinner line is ended, so that the error shown next starts a line of
  // its own.
  if (cycle > 0) base::writeStdout("\n");
  return base::failure(ui::T("授权超时", "authorization timed out"));
}

}  // namespace auth
