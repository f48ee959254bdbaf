/*
 * Turns raw HTTP text into request records and reply records back into HTTP text, without touching
 * a socket. For a request, find_head_end locates the end of the head, parse_request_head splits
 * it, and request_content_length says how many body bytes to expect. The complete body then goes
 * to the JSON readers or to first_form_part. Reply builders fill an HttpResponse, and
 * response_head writes what goes before its body. The functions share no state, but several
 * results point into their input, which must outlive them.
 */
#include "http.h"

#include <algorithm>
#include <charconv>

#include "util.h"

HttpResponse json_response(const JsonValue& value) {
  return json_response_with_status(200, value);
}

HttpResponse json_response_with_status(std::uint16_t status, const JsonValue& value) {
  HttpResponse reply;
  reply.status = status;
  reply.content_type = "application/json";
  write_json_compact(value, reply.body);
  return reply;
}

// Sends the text as it stands, without parsing it, so the caller must pass finished JSON. The
// status keeps the record's default.
HttpResponse json_response_from_text(std::string json_text) {
  HttpResponse reply;
  reply.content_type = "application/json";
  reply.body = std::move(json_text);
  return reply;
}

HttpResponse text_response(std::uint16_t status, std::string_view message) {
  HttpResponse reply;
  reply.status = status;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body.assign(message);
  return reply;
}

// Takes and returns the reply by value, so calls can be wrapped around a builder. Name and value
// are later written as given and must not contain line breaks.
HttpResponse add_response_header(HttpResponse reply, std::string_view name, std::string_view value) {
  reply.extra_headers.emplace_back(std::string(name), std::string(value));
  return reply;
}

// Goes out with status 200: a client has to look for the "error" key, not at the status.
HttpResponse error_response(std::string_view message) {
  return json_response(JsonValue::object({{"error", json_string(message)}}));
}

HttpResponse ok_response() { return json_response(JsonValue::object({{"ok", JsonValue::boolean(true)}})); }

// On failure the caller receives a finished 400 reply to send. Any marks that decoding puts into
// texts are kept here; read_request_json removes them.
std::expected<JsonValue, HttpResponse> read_request_json_as_given(std::string_view body) {
  auto parsed = parse_json(decode_utf8_lossy(body));
  if (!parsed)
    return std::unexpected(
        json_response_with_status(400, JsonValue::object({{"error", json_string(kUnreadableRequest)}})));
  return std::move(*parsed);
}

std::expected<JsonValue, HttpResponse> read_request_json(std::string_view body) {
  auto parsed = read_request_json_as_given(body);
  if (parsed) unmark_texts(*parsed);
  return parsed;
}

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Comparing lengths first avoids lower-casing names that can't match.
    if (key.size() != name.size()) continue;
    // The first match wins, and the pointer refers to the caller's header list.
    if (to_lower_ascii(key) == to_lower_ascii(name)) return &value;
  }
  return nullptr;
}

std::optional<FormFile> first_form_part(const HttpRequest& request) {
  const std::string* header = find_header(request.headers, "content-type");
  const std::string content_type = header ? *header : std::string();
  constexpr std::string_view kKey = "boundary=";
  const auto at = content_type.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view boundary = std::string_view(content_type).substr(at + kKey.size());
  boundary = boundary.substr(0, boundary.find(kKey));
  // `boundary` becomes a view into this string, so it has to stay alive until the delimiter is
  // built.
  const std::string trimmed = decode_utf8_lossy(boundary);
  boundary = trim_white_space(trimmed);
  while (!boundary.empty() && boundary.front() == '"') boundary.remove_prefix(1);
  while (!boundary.empty() && boundary.back() == '"') boundary.remove_suffix(1);
  // Parts are set off by two dashes and the boundary: abc gives "--abc".
  const std::string delimiter = "--" + std::string(boundary);

  const std::string_view body = request.body;
  const auto first = body.find(delimiter);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t head_start = first + delimiter.size();
  const auto head_end = body.find("\r\n\r\n", head_start);
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string head = unmarked(decode_utf8_lossy(body.substr(head_start, head_end - head_start)));

  FormFile file;
  constexpr std::string_view kFileName = "filename=\"";
  if (const auto name_at = head.find(kFileName); name_at != std::string::npos) {
    const std::size_t name_start = name_at + kFileName.size();
    // Without a closing quote the length runs past the end and substr takes the rest of the head.
    file.file_name = head.substr(name_start, head.find('"', name_start) - name_start);
  }
  // Skips the four bytes of the blank line that ends the part's head.
  const std::size_t content_start = head_end + 4;
  const auto content_end = body.find(delimiter, content_start);
  // A view into the request body, not a copy. If no further delimiter follows, the content runs to
  // the end of the body.
  file.content = body.substr(content_start, content_end == std::string_view::npos
                                                ? std::string_view::npos
                                                : content_end - content_start);
  // The line break before a delimiter belongs to the delimiter. Just one is removed, so a file
  // that ends in its own line break keeps it.
  if (file.content.ends_with("\r\n")) file.content.remove_suffix(2);
  return file;
}

std::string percent_decode(std::string_view bytes) {
  std::string raw;
  raw.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < bytes.size() && hex_digit(bytes[i + 1]) >= 0 &&
               hex_digit(bytes[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it
      // is kept as it is.
      raw.push_back(static_cast<char>(hex_digit(bytes[i + 1]) * 16 + hex_digit(bytes[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  // Decoded only once all bytes are joined, because one character may span several escapes, as in
  // "%C3%A9".
  return decode_utf8_lossy(raw);
}

// Splits before decoding, so an escaped "=" can't be taken for the separator. Only the first one
// counts: "a=b=c" gives "a" and "b=c".
std::pair<std::string, std::string> split_query_pair(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return {percent_decode(piece), std::string()};
  return {percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1))};
}

std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
  // Cuts at the first colon, so "Host: a:80" keeps "a:80" as its value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(trim_white_space(line.substr(0, colon))),
                   std::string(trim_white_space(line.substr(colon + 1)))};
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

std::expected<HttpRequest, std::string> parse_request_head(std::string_view head_bytes) {
  const std::string head = decode_utf8_lossy(head_bytes);
  const std::string_view text = head;
  const auto first_end = text.find("\r\n");
  const std::string_view request_line = text.substr(0, first_end);
  const auto space = request_line.find(' ');
  if (space == std::string_view::npos) return std::unexpected("bad request line");

  HttpRequest request;
  request.method.assign(request_line.substr(0, space));
  std::string_view target = request_line.substr(space + 1);
  // Cuts off the protocol version; a request line without one keeps its whole target.
  target = target.substr(0, target.find(' '));

  const auto question = target.find('?');
  // The path ends at the first literal "?", found before decoding, so an escaped one stays part of
  // the path.
  request.path = percent_decode(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      // Doubled or trailing "&" signs leave empty pieces, which add no pair.
      if (!piece.empty()) request.query.push_back(split_query_pair(piece));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  if (first_end != std::string_view::npos) {
    std::string_view rest = text.substr(first_end + 2);
    while (true) {
      const auto line_end = rest.find("\r\n");
      // A line without a colon is passed over and does not fail the request.
      if (auto header = split_header_line(rest.substr(0, line_end)))
        request.headers.push_back(std::move(*header));
      if (line_end == std::string_view::npos) break;
      rest.remove_prefix(line_end + 2);
    }
  }
  return request;
}

std::expected<std::uint64_t, std::string> request_content_length(const HttpHeaders& headers) {
  // A body framed any other way would be read as something the client did
  // not send, so it is refused instead of guessed at.
  constexpr std::string_view kNeedsLength = "the body needs a plain Content-Length.";
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    const std::string key = to_lower_ascii(name);
    if (key == "transfer-encoding") return std::unexpected(std::string(kNeedsLength));
    if (key != "content-length") continue;
    // Digits only, so a sign, a space or a list such as "5, 5" is refused.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(std::string(kNeedsLength));
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec == std::errc::result_out_of_range) return std::unexpected("body too large");
    // Repeating the same length is accepted; two different ones are refused.
    if (length && *length != number) return std::unexpected(std::string(kNeedsLength));
    length = number;
  }
  // No length header counts as an empty body, and a body of exactly kBodyLimit still passes.
  if (length.value_or(0) > kBodyLimit) return std::unexpected("body too large");
  return length.value_or(0);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    // A status not listed still gets a valid line, such as "500 Error".
    default: return "Error";
  }
}

std::string response_head(const HttpResponse& reply) {
  std::string head;
  head.reserve(256 + reply.content_type.size() + 64 * reply.extra_headers.size());
  head += "HTTP/1.1 ";
  append_int(head, reply.status);
  head += ' ';
  head += reason_phrase(reply.status);
  head += "\r\nContent-Type: ";
  head += reply.content_type;
  head += "\r\nContent-Length: ";
  // Counts bytes, not characters, as the header requires.
  append_size(head, reply.body.size());
  head +=
      "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n";
  for (const auto& [name, value] : reply.extra_headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // The empty line that ends the head; the body has to be sent separately after it.
  head += "\r\n";
  return head;
}
