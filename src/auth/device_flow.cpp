#include "auth/device_flow.h"

#include <algorithm>
#include <cstdint>

#include "base/hex.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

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

// The device page for `deviceCode`, in the language of the run. The code
// comes from the service, so it is percent-encoded: whatever it holds, it
// cannot add parameters, a fragment or spaces to the address that is shown
// and handed to the browser. A code of letters, digits, "-" and "_" stays as
// it is.
std::string devicePageAddress(const std::string& baseUrl, std::string_view deviceCode) {
  return baseUrl + "/device?code=" + base::percentEncoded(deviceCode) +
         "&lang=" + ui::T("zh-CN", "en-US");
}

// Why an approved account that the service sent cannot be kept: a token that
// no request could carry, or a name that no screen could show, would make
// every later run fail until the user removed the file by hand. The limits
// are written into the sentences, which stay whole in each language.
base::Error unusableAccount(config::UnusableField field) {
  static_assert(config::kMaxAccessTokenBytes == 4096 && config::kMaxUsernameBytes == 256);
  if (field == config::UnusableField::kAccessToken) {
    return base::Error(
        ui::T("无法使用服务返回的登录凭证: 访问令牌须为不超过 4096 个可见 ASCII 字符",
              "cannot use the credentials that the service sent: the access token must be at "
              "most 4096 visible ASCII characters"));
  }
  return base::Error(
      ui::T("无法使用服务返回的登录凭证: 用户名须不超过 256 字节且不含控制字符",
            "cannot use the credentials that the service sent: the user name must be at most "
            "256 bytes, without control characters"));
}

// Keeps the approved account and announces it.
base::Expected<config::Credentials> saveApproved(const api::DeviceTokenResponse& answer) {
  config::Credentials credentials{
      .AccessToken = answer.AccessToken,
      .UserID = answer.UserID,
      .Username = answer.Username,
  };
  if (const config::UnusableField field = config::unusableField(credentials);
      field != config::UnusableField::kNone) {
    return base::failure(unusableAccount(field));
  }
  if (auto saved = config::SaveCredentials(credentials); !saved) {
    return base::failure(
        base::Error::wrap(ui::T("保存凭证失败", "failed to save credentials"), saved.error()));
  }
  ui::PrintSignedIn(credentials.Username);
  return credentials;
}

// Polls at the service's pace, with the spinner turning, until the code is
// approved, expires, or outlives its lifetime.
base::Expected<config::Credentials> awaitApproval(api::Client& client,
                                                  const api::DeviceCodeResponse& device,
                                                  const LoginEnvironment& environment) {
  const Duration pollDelay = std::max(serviceSeconds(device.Interval), kShortestPollDelay);
  const auto deadline = environment.now() + serviceSeconds(device.ExpiresIn);

  // The deadline is tested only before a cycle, so the last poll may come up
  // to one delay after it; an approval in that answer still counts.
  uint64_t cycle = 0;
  for (; environment.now() < deadline; ++cycle) {
    ui::PrintSignInWaiting(cycle);
    environment.sleep(pollDelay);
    // A failed poll is not the end of the sign-in: the user may still
    // approve, and the next cycle asks again.
    auto answer = client.PollDeviceToken(device.DeviceCode);
    if (!answer) continue;
    if (answer->Status == "ok") return saveApproved(*answer);
    if (answer->Status == "expired") {
      ui::PrintDeviceCodeExpired();
      return base::failure(ui::T("设备码已过期", "device code expired"));
    }
  }
  if (cycle > 0) ui::EndSignInWaiting();
  return base::failure(ui::T("授权超时", "authorization timed out"));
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
  const std::string url = devicePageAddress(environment.baseUrl, device->DeviceCode);
  ui::PrintAuthInfo(url, device->UserCode);
  environment.openBrowser(url);
  return awaitApproval(client, *device, environment);
}

}  // namespace auth
