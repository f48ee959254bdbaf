/*
 * Checks the HTTP helpers from raw request text to reply bytes: percent decoding, splitting a
 * request head, header lookup, the body length taken from headers, reading a JSON body, and
 * building replies with their serialized head. The larger tests run a table of inputs through one
 * function and stream the input into the failure message, so a failing row names itself. ASSERT_
 * ends a test before a missing result would be dereferenced, while EXPECT_ lets the remaining rows
 * run. The tests share no state and can run in any order.
 */
#include "http.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A percent sign without two hex digits stays as text and decoding goes on right behind it, so the
// plus in "%+5" still becomes a blank. Decoded bytes that are not UTF-8 turn into U+FFFD, as "%FF"
// shows.
TEST(PercentDecode, DecodesBytesAndKeepsBrokenEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a%20b", "a b"},         {"a+b", "a b"},
      {"%2", "%2"},             {"%zz", "%zz"},
      {"%+5", "% 5"},           {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},  {"/api%2Fplan", "/api/plan"},
      {"%e2%9f%a8", "\xE2\x9F\xA8"}, {"100%", "100%"},
      {"%4", "%4"},             {"%41%", "A%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(RequestHead, SplitsQueryIntoDecodedPairsInOrder) {
  // The empty piece between the two ampersands gives no pair, but "b" gets an empty value and "=z"
  // keeps its empty name. Only the first equals sign splits, so c holds "x=y".
  const auto request = parse_request_head("GET /x?a=1&&b&c=x=y&=z&k=%C3%A9+e HTTP/1.1");
  ASSERT_TRUE(request);
  const Pairs expected = {{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "z"}, {"k", "\xC3\xA9 e"}};
  EXPECT_EQ(request->query, expected);
  EXPECT_EQ(request->path, "/x");
}

TEST(RequestHead, ReadsRequestLineAndHeaders) {
  struct Case {
    const char* head;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET /static/app%2Ejs HTTP/1.1", "GET", "/static/app.js"},
      {"get /a+b HTTP/1.1", "get", "/a b"},
      {"GET  /x HTTP/1.1", "GET", ""},  // two blanks: the target is empty
      {"POST /api/plan", "POST", "/api/plan"},
      {"GET /", "GET", "/"},
      {"GET ?q=1 HTTP/1.1", "GET", ""},
  };
  for (const auto& c : cases) {
    const auto request = parse_request_head(c.head);
    ASSERT_TRUE(request) << c.head;
    EXPECT_EQ(request->method, c.method) << c.head;
    EXPECT_EQ(request->path, c.path) << c.head;
  }
  // The blank in "Host: x" does not help the last row: the request line ends at the CRLF, and
  // "GET" alone has no target.
  for (const char* bad : {"GET", "", "GET\r\nHost: x"})
    EXPECT_EQ(parse_request_head(bad).error(), "bad request line") << bad;
}

TEST(RequestHead, HeadersKeepOrderCaseAndRepeats) {
  // X-Note has no colon and leaves no pair. The last line counts although no CRLF follows it; its
  // bytes E2 80 83 and C2 A0 are U+2003 and U+00A0.
  const auto request = parse_request_head(
      "GET / HTTP/1.1\r\n  Host :  localhost  \r\nX-Note\r\nX-A: 1\r\nx-a: 2\r\n"
      "Origin: http://127.0.0.1:8050\r\nWeird\n: kept\r\n\xE2\x80\x83Y:\xC2\xA0v\xC2\xA0");
  ASSERT_TRUE(request);
  // A lone LF stays inside its line; Unicode blanks are trimmed like ASCII ones.
  const Pairs expected = {{"Host", "localhost"},
                          {"X-A", "1"},
                          {"x-a", "2"},
                          {"Origin", "http://127.0.0.1:8050"},
                          {"Weird", "kept"},
                          {"Y", "v"}};
  EXPECT_EQ(request->headers, expected);
  ASSERT_NE(find_header(request->headers, "HOST"), nullptr);
  EXPECT_EQ(*find_header(request->headers, "host"), "localhost");
  EXPECT_EQ(*find_header(request->headers, "X-a"), "1");  // the first pair counts
  EXPECT_EQ(find_header(request->headers, "X-Note"), nullptr);
}

TEST(RequestHead, HeaderLineSplitsAtFirstColon) {
  // The value has a colon of its own, before the port, which must survive the split.
  const auto host = split_header_line("Host: 127.0.0.1:8050");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->first, "Host");
  EXPECT_EQ(host->second, "127.0.0.1:8050");
  EXPECT_FALSE(split_header_line("X-Note"));
  // A lone colon is still a header, with both sides empty; only a line without a colon gives no
  // result.
  const auto empty = split_header_line(":");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
}

TEST(RequestHead, ContentLengthRules) {
  const char* const kNeeds = "the body needs a plain Content-Length.";
  struct Case {
    HttpHeaders headers;
    std::uint64_t length;
    // Null marks a row that must succeed with the given length.
    const char* error;
  };
  // Only digits count as plain, leading zeros included, and repeats must agree. Transfer-Encoding
  // is refused even beside a valid length. The largest length is 67108864 (64 * 1024 * 1024); one
  // more is too large, and so is a number that does not fit 64 bits.
  const Case cases[] = {
      {{}, 0, nullptr},
      {{{"CONTENT-length", "0"}}, 0, nullptr},
      {{{"CONTENT-length", "67108864"}}, 67108864, nullptr},
      {{{"Content-Length", "0012"}}, 12, nullptr},
      {{{"Content-Length", "7"}, {"content-length", "7"}}, 7, nullptr},
      {{{"Content-Length", ""}}, 0, kNeeds},
      {{{"Content-Length", "abc"}}, 0, kNeeds},
      {{{"Content-Length", "-5"}}, 0, kNeeds},
      {{{"Content-Length", "+5"}}, 0, kNeeds},
      {{{"Content-Length", "0x10"}}, 0, kNeeds},
      {{{"Content-Length", "5x"}}, 0, kNeeds},
      {{{"Content-Length", "1 2"}}, 0, kNeeds},
      {{{"Content-Length", "7"}, {"Content-Length", "8"}}, 0, kNeeds},
      {{{"Transfer-Encoding", "chunked"}}, 0, kNeeds},
      {{{"transfer-encoding", "identity"}, {"Content-Length", "3"}}, 0, kNeeds},
      {{{"Content-Length", "67108865"}}, 0, "body too large"},
      {{{"Content-Length", "99999999999999999999999"}}, 0, "body too large"},
  };
  for (const auto& c : cases) {
    // An unrelated header comes first, so the length has to be found behind it.
    HttpHeaders headers = {{"X", "1"}};
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    const auto length = request_content_length(headers);
    const std::string what = c.headers.empty() ? "(none)" : c.headers.front().second;
    if (c.error) {
      ASSERT_FALSE(length) << what;
      EXPECT_EQ(length.error(), c.error) << what;
    } else {
      ASSERT_TRUE(length) << what;
      EXPECT_EQ(*length, c.length) << what;
    }
  }
}

TEST(Replies, ConstructorsBuildExactRecords) {
  // The reply keeps status 200, so the failure shows only in the body.
  const auto error = error_response("say \"no\"\nnow");
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.content_type, "application/json");
  // In the raw string \n is a backslash and an n: the real newline of the input must come out
  // escaped.
  EXPECT_EQ(error.body, R"({"error":"say \"no\"\nnow"})");
  EXPECT_TRUE(error.extra_headers.empty());

  const auto text = text_response(400, "Bad request: header too large");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "Bad request: header too large");

  // The blank after the colon must survive, which shows the text is not rewritten in compact form.
  const auto passed = json_response_from_text("{\"a\": 1}");
  EXPECT_EQ(passed.body, "{\"a\": 1}");
  EXPECT_EQ(json_response_with_status(502, JsonValue::list()).status, 502);

  // A repeated name is appended, not replaced.
  auto twice = add_response_header(add_response_header(text, "X-A", "1"), "X-A", "2");
  const HttpHeaders expected = {{"X-A", "1"}, {"X-A", "2"}};
  EXPECT_EQ(twice.extra_headers, expected);
}

TEST(Replies, RequestJsonRepairsTextAndRefusesWhatDoesNotParse) {
  // Empty and blank bodies fail like broken JSON, and so does text after a complete object.
  for (const char* body : {"", "   ", "not json", "{\"a\":1", "{} x"}) {
    const auto read = read_request_json(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().status, 400) << body;
    EXPECT_EQ(read.error().body, R"({"error":"That request could not be read - reload the page and try again."})");
  }
  const auto list = read_request_json("[1]");
  ASSERT_TRUE(list && list->is_list());
  EXPECT_EQ(list->items.size(), 1u);
  // Latin-1 bytes inside a string are replaced, the object is still read.
  const auto latin = read_request_json("{\"name\":\"caf\xE9\"}");
  // A lone E9 byte is invalid UTF-8, which parse_json refuses inside strings, so the body has to
  // be repaired before it is parsed.
  ASSERT_TRUE(latin && latin->is_object());
  ASSERT_NE(latin->find("name"), nullptr);
  EXPECT_EQ(latin->find("name")->text, "caf\xEF\xBF\xBD");
}

TEST(Replies, HeadHasFixedLinesThenExtrasInOrder) {
  auto reply = add_response_header(text_response(502, "down"), "Cache-Control", "no-store");
  // The length 4 counts the bytes of "down". An extra header does not replace a fixed one of the
  // same name, so Cache-Control appears twice.
  EXPECT_EQ(response_head(reply),
            "HTTP/1.1 502 Error\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 4\r\n"
            "Connection: close\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Cache-Control: no-store\r\n"
            "\r\n");
  // Codes outside the known set fall back to "Error", even a success code such as 201.
  const std::pair<std::uint16_t, const char*> reasons[] = {
      {200, "OK"},          {204, "No Content"}, {302, "Found"},
      {400, "Bad Request"}, {403, "Forbidden"},  {404, "Not Found"},
      {413, "Payload Too Large"}, {500, "Error"}, {201, "Error"}};
  for (const auto& [status, reason] : reasons) EXPECT_EQ(reason_phrase(status), reason) << status;
}

TEST(Replies, HeadEndIsFirstBlankLine) {
  // The offset is where the first CRLF CRLF begins: "GET / HTTP/1.1" is 14 bytes long. The later
  // one in the body is ignored.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 14u);
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\n\n\r\n"));
  // Three of the four closing bytes are not yet an end.
  EXPECT_FALSE(find_head_end("\r\n\r"));
}

}  // namespace
