// The signed-in account, kept between runs in ~/.tarvo/credentials.json,
// readable and writable by the owner only.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace config {

struct Credentials {
  std::string AccessToken;
  int64_t UserID = 0;
  std::string Username;
};

// Each operation first finds the file's path (HOME/.tarvo/credentials.json),
// creating the directory with permission 0700 when it is missing. Errors are
// passed up unchanged, with the platform's own texts.
base::Result<Credentials> LoadCredentials();
base::Status SaveCredentials(const Credentials& credentials);
base::Status ClearCredentials();

}  // namespace config
