// HTTP replies and requests as plain records: the reply constructors every
// route uses, the request record, and the pure pieces of request parsing
// (percent-decoding, query pairs, header lines, the request head).
// No sockets, no state, no locks: the server module does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string content_type;
  std::string body;
  HttpHeaders extra_headers;  // written after the fixed head lines, in this order
  std::uint16_t status = 200;
};

HttpResponse json_response(const JsonValue& value);
HttpResponse json_response_with_status(std::uint16_t status, const JsonValue& value);
HttpResponse json_response_from_text(std::string json_text);
HttpResponse text_response(std::uint16_t status, std::string_view message);
HttpResponse add_response_header(HttpResponse reply, std::string_view name, std::string_view value);
HttpResponse error_response(std::string_view message);
// {"ok": true}: a change made.
HttpResponse ok_response();

inline constexpr std::string_view kUnreadableRequest =
    "That request could not be read - reload the page and try again.";

// The JSON of a route's request body, ill-formed UTF-8 repaired. A body that
// does not read as JSON (an empty one included) is a 400 reply with
// kUnreadableRequest: it never counts as a request that asks for nothing.
std::expected<JsonValue, HttpResponse> read_request_json(std::string_view body);
// The same with every text as sent: for names that address files and folders.
std::expected<JsonValue, HttpResponse> read_request_json_as_given(std::string_view body);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent, case kept
  std::string path;    // decoded, without the query
  QueryPairs query;    // decoded, in the order sent
  HttpHeaders headers; // trimmed, in the order sent, names keep their case
  std::string body;
  // The declared length; larger than the body when the body was too large
  // for its route and was not kept.
  std::uint64_t content_length = 0;
};

// Value of the first header whose name equals `name` in any ASCII case.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// The first part of a multipart form: its file name and its bytes (a view into the body).
struct FormFile {
  std::string file_name;
  std::string_view content;
};

// The first part after the boundary the Content-Type header names; none without a boundary, a
// delimiter or the blank line that ends the part's head.
std::optional<FormFile> first_form_part(const HttpRequest& request);

// "+" is a blank, "%XX" a byte; a "%" without two hex digits stays. The
// result is repaired UTF-8.
std::string percent_decode(std::string_view bytes);
std::pair<std::string, std::string> split_query_pair(std::string_view piece);
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

inline constexpr std::size_t kHeadLimit = 32'769;            // buffered bytes without a blank line
inline constexpr std::uint64_t kBodyLimit = 67'108'864;      // largest content length

// Position of the CR LF CR LF that ends the head, if the buffer holds it.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// Method, path, query and headers of a head (the bytes before CR LF CR LF);
// the error text is what follows "Bad request: " in the 400 reply.
std::expected<HttpRequest, std::string> parse_request_head(std::string_view head);

// The declared body length, 0 when there is none. A transfer coding, a
// length that is not plain decimal digits, or two different lengths are
// refused; the error text is what follows "Bad request: ".
std::expected<std::uint64_t, std::string> request_content_length(const HttpHeaders& headers);

std::string_view reason_phrase(std::uint16_t status);

// Status line, fixed head lines, the reply's extra headers and the blank line.
std::string response_head(const HttpResponse& reply);
