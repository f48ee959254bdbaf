// The multipart reader of the import route: the first input line is the
// Content-Type header, the rest the body. A part it finds lies inside the body
// and its file name is valid UTF-8 without a quote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qvfuzz::as_text(data, size);
  const std::size_t line_end = bytes.find('\n');
  HttpRequest request;
  request.method = "POST";
  request.path = "/api/import";
  request.headers.emplace_back("Content-Type", std::string(bytes.substr(0, line_end)));
  if (line_end != std::string_view::npos) request.body.assign(bytes.substr(line_end + 1));

  const auto part = first_form_part(request);
  if (!part) return 0;
  const char* body_begin = request.body.data();
  const char* body_end = body_begin + request.body.size();
  QV_FUZZ_CHECK(part->content.data() >= body_begin && part->content.data() + part->content.size() <= body_end);
  QV_FUZZ_CHECK(decode_utf8_lossy(part->file_name) == part->file_name);
  QV_FUZZ_CHECK(part->file_name.find('"') == std::string::npos);
  return 0;
}
