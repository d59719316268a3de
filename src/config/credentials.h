// The signed-in account, kept between runs in ~/.tarvo/credentials.json,
// readable and writable by the owner only.
#pragma once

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

// Each operation first finds the file's path (HOME/.tarvo/credentials.json),
// creating the directory with permission 0700 when it is missing. Errors are
// passed up unchanged, with the platform's own texts where it has one.
// Loading reads only a regular file of at most 64 KiB and follows no symbolic
// link at the file's place. Saving replaces the file in one step with a new
// owner-only one, so that an interrupted save leaves the old record or the new
// one, never a part of either.
base::Expected<Credentials> LoadCredentials();
base::Status SaveCredentials(const Credentials& credentials);
base::Status ClearCredentials();

// The file's content without the file: decoding accepts any JSON layout,
// matching keys exactly or else ignoring case; encoding gives the fixed
// five-line layout that SaveCredentials writes.
base::Expected<Credentials> decodeCredentials(std::string_view content);
std::string encodeCredentials(const Credentials& credentials);

}  // namespace config
