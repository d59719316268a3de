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

// Each operation first opens the directory that holds the file
// (HOME/.tarvo), creating it and any missing parent when it is missing. What
// the program creates gets permission 0700 whatever the umask, so that a run
// under a restrictive one leaves nothing that a later run cannot use. The
// directory is used only when it is a directory of this user's own (the
// effective user's) that nobody else can write, and it may be a symbolic link
// to such a directory: whoever else can write it could put a record of their
// own in place of the user's, so that the program works for their account,
// or take the user's away. A directory of ours at HOME/.tarvo itself that
// others can write, or that its owner may not read, write or enter, is made
// 0700 again; the program changes nothing elsewhere, so a linked directory
// that others can write, or that we cannot use, is refused, as is anything
// else (see RefusedDirectory).
//
// Loading reads only a regular file of the user's own of at most 64 KiB, and
// follows no symbolic link at the file's place; a file that others may read
// or write is first made 0600. Saving replaces the file in one step with a
// new file of permission 0600, so that an interrupted save leaves the old
// record or the new one, never a part of either. A save that was killed
// before it was done may leave its temporary file, which holds the token,
// behind: loading, saving and clearing remove such files, but never the one
// of a save that another process is making at the same moment. Other errors
// are passed up with the platform's own texts where it has one.
base::Expected<Credentials> LoadCredentials();
base::Status SaveCredentials(const Credentials& credentials);
base::Status ClearCredentials();

// Why the directory at HOME/.tarvo is not used, found in an error's chain with
// find<RefusedDirectory>(). The user has to act on it (remove the directory or
// the link, or change its owner or permissions), and a sign-in cannot be kept
// until then.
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

// What a record may hold to be of use: the token travels in an Authorization
// header and the user name is shown on the terminal and the status page. A
// token is at most kMaxAccessTokenBytes of visible ASCII (no space, no
// control character, nothing outside ASCII); a user name is at most
// kMaxUsernameBytes and holds no control character (C0, DEL or C1). Empty
// fields are usable: an empty token means that nobody is signed in.
inline constexpr std::size_t kMaxAccessTokenBytes = 4096;
inline constexpr std::size_t kMaxUsernameBytes = 256;
enum class UnusableField { kNone, kAccessToken, kUsername };
UnusableField unusableField(const Credentials& credentials);

// The file's content without the file: decoding accepts any JSON layout,
// matching keys exactly or else ignoring case; encoding gives the fixed
// five-line layout that SaveCredentials writes.
base::Expected<Credentials> decodeCredentials(std::string_view content);
std::string encodeCredentials(const Credentials& credentials);

}  // namespace config
