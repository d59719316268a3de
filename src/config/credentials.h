// The signed-in account, kept between runs in ~/.tarvo/credentials.json,
// readable and writable by the owner only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

struct Credentials {
  std::string AccessToken;
  int64_t UserID = 0;
  std::string Username;
};

// Each operation opens, and if need be creates, HOME/.tarvo and uses it only
// when it is the user's own and nobody else can write it (ARCHITECTURE.md
// tells the rules); a save replaces the file in one step.
base::Expected<Credentials> LoadCredentials();
base::Status SaveCredentials(const Credentials& credentials);
base::Status ClearCredentials();

// Why HOME/.tarvo is not used, found with find<RefusedDirectory>(); the user
// has to act on it before a sign-in can be kept.
struct RefusedDirectory : base::ErrorDetail {
  enum class Reason {
    kNotADirectory,   // a file, or a link to something that is not a directory
    kOtherOwner,      // a directory that belongs to another user
    kOthersCanWrite,  // a linked directory of ours that others can write
    kNoAccess         // a linked directory of ours that we may not read, write or enter
  };
  Reason reason = Reason::kNotADirectory;
  std::string path;        // HOME/.tarvo, cleaned
  std::string linkTarget;  // what a symbolic link at `path` holds, or empty
  std::string realPath;    // the directory that a link leads to, resolved, or empty
  mode_t mode = 0;         // the directory's permissions
  uid_t owner = 0;         // the directory's owner
  uid_t user = 0;          // the effective user of this process
};

// A record is of use when its token is visible ASCII (it travels in a
// header) and its user name holds no control character (it is shown).
inline constexpr std::size_t kMaxAccessTokenBytes = 4096;
inline constexpr std::size_t kMaxUsernameBytes = 256;
enum class UnusableField { kNone, kAccessToken, kUsername };
UnusableField unusableField(const Credentials& credentials);

// The file's content: any JSON layout in, the fixed five-line layout out.
base::Expected<Credentials> decodeCredentials(std::string_view content);
std::string encodeCredentials(const Credentials& credentials);

}  // namespace config
