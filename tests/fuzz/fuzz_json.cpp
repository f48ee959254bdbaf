// The JSON reader on any bytes: an error with a message, or a value whose
// compact and pretty texts read back to the same compact text. The request
// body reader gives a value or the 400 reply that says the request could not
// be read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qvfuzz::as_text(data, size);
  if (const auto body = read_request_json(bytes); !body) {
    QV_FUZZ_CHECK(body.error().status == 400);
    QV_FUZZ_CHECK(body.error().body.find(kUnreadableRequest) != std::string::npos);
  }
  const auto value = parse_json(bytes);
  if (!value) {
    QV_FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  std::string compact;
  write_json_compact(*value, compact);
  const auto again = parse_json(compact);
  QV_FUZZ_CHECK(again.has_value());
  std::string compact_again;
  write_json_compact(*again, compact_again);
  QV_FUZZ_CHECK(compact_again == compact);

  std::string pretty;
  write_json_pretty(*value, pretty);
  const auto from_pretty = parse_json(pretty);
  QV_FUZZ_CHECK(from_pretty.has_value());
  QV_FUZZ_CHECK(to_json_compact(*from_pretty) == compact);
  QV_FUZZ_CHECK(to_json_compact(clone_json_value(*value)) == compact);
  return 0;
}
