// The request head reader on any buffered bytes, as the server reads them: the
// end of the head, then method, path, query and headers, then the body length.
// Whatever it keeps is valid UTF-8, and no method or header text spans a line
// break (the decoded path and query may hold any character, %0D%0A included).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http.h"
#include "util.h"

namespace {

bool valid_utf8(std::string_view text) { return decode_utf8_lossy(text) == text; }

bool one_line(std::string_view text) {
  return valid_utf8(text) && text.find("\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buffer = qvfuzz::as_text(data, size);
  const auto end = find_head_end(buffer);
  if (end) {
    QV_FUZZ_CHECK(buffer.substr(*end, 4) == "\r\n\r\n");
    QV_FUZZ_CHECK(buffer.substr(0, *end + 4).find("\r\n\r\n") == *end);
  } else {
    QV_FUZZ_CHECK(buffer.find("\r\n\r\n") == std::string_view::npos);
  }
  const auto request = parse_request_head(buffer.substr(0, end.value_or(buffer.size())));
  if (!request) {
    QV_FUZZ_CHECK(!request.error().empty());
    return 0;
  }
  QV_FUZZ_CHECK(one_line(request->method) && request->method.find(' ') == std::string::npos);
  QV_FUZZ_CHECK(valid_utf8(request->path));
  for (const auto& [key, value] : request->query) QV_FUZZ_CHECK(valid_utf8(key) && valid_utf8(value));
  for (const auto& [name, value] : request->headers) {
    QV_FUZZ_CHECK(one_line(name) && one_line(value));
    QV_FUZZ_CHECK(trim_white_space(name) == name && trim_white_space(value) == value);
  }
  const auto length = request_content_length(request->headers);
  if (length) QV_FUZZ_CHECK(*length <= kBodyLimit);
  return 0;
}
