// Feeds arbitrary bytes to the credentials file's decoder: the file lies in
// the user's home directory, where any program of the user's can write it.
// A record that decodes must survive the trip through the saved layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto decoded = config::decodeCredentials(content);
  if (!decoded) return 0;
  // The JSON library stops reading at a NUL byte; the decoder must not.
  if (content.find('\0') != std::string_view::npos) std::abort();

  // Texts with invalid UTF-8 are saved with replacement characters, so only
  // what comes back from the first save must come back unchanged from then on.
  const std::string saved = config::encodeCredentials(*decoded);
  auto reread = config::decodeCredentials(saved);
  if (!reread) std::abort();
  if (reread->UserID != decoded->UserID) std::abort();
  const std::string savedAgain = config::encodeCredentials(*reread);
  if (savedAgain != saved) std::abort();
  auto rereadAgain = config::decodeCredentials(savedAgain);
  if (!rereadAgain || rereadAgain->AccessToken != reread->AccessToken ||
      rereadAgain->Username != reread->Username) {
    std::abort();
  }
  return 0;
}
