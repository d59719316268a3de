// Feeds arbitrary bytes, as the body of a 200 answer, to the decoding of each
// of the service's four answer records. The first byte chooses the record, so
// that the fuzzer can steer towards each one's keys and types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/json.h"

namespace {

// A body that decodes must be a JSON object (or null, which leaves the record
// empty) by the library's own reading, and a body that the library cannot
// read must be refused with the library's syntax error, not a type error.
template <class Record>
void decodeAndCheck(std::string_view body) {
  auto decoded = api::decodeAnswer<Record>(body);
  const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (decoded && !parsed.is_object() && !parsed.is_null()) std::abort();
  // The library stops reading at a NUL byte; the decoder must not, so a body
  // that holds one never decodes.
  if (decoded && body.find('\0') != std::string_view::npos) std::abort();
  if (!decoded && parsed.is_discarded() &&
      !decoded.error().message().starts_with("[json.exception.")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      decodeAndCheck<api::DeviceCodeResponse>(body);
      break;
    case 1:
      decodeAndCheck<api::DeviceTokenResponse>(body);
      break;
    case 2:
      decodeAndCheck<api::LimitResponse>(body);
      break;
    default: {
      decodeAndCheck<api::ReportResponse>(body);
      // The report answer is also written into the JSON document of a
      // terminal run. That text must read back, and, since invalid UTF-8 is
      // replaced only on the first writing, write the same once more.
      if (auto report = api::decodeAnswer<api::ReportResponse>(body)) {
        const std::string written = base::json::encode(api::toJson(*report));
        auto reread = api::decodeAnswer<api::ReportResponse>(written);
        if (!reread || base::json::encode(api::toJson(*reread)) != written) std::abort();
      }
      break;
    }
  }
  return 0;
}
