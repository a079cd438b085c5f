// The streaming multipart parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/multipart.h"

namespace tidemill::http {
namespace {

// Records the parser's callbacks as text.
struct Recorder {
  // Data is appended without any mark between pieces, so the text comes out the same however the
  // parser slices a part.
  std::string events;
  uint64_t data_bytes = 0;
  bool keep_data = true;
  // The callbacks capture this, so the recorder must outlive the parser and stay where it is. The
  // tests declare it before the parser for that reason.
  MultipartParser::Callbacks Callbacks() {
    return {.begin =
                [this](const MultipartPart& p) {
                  // A missing filename is written as "-" and an empty one would be "<>", so the
                  // two cannot be confused.
                  events += "begin name=" + p.name + " file=" + (p.filename ? "<" + *p.filename + ">" : "-") +
                            " type=" + p.content_type + "\n";
                  return Ok();
                },
            .data =
                [this](std::string_view d) {
                  data_bytes += d.size();
                  if (keep_data) events += d;
                  return Ok();
                },
            .end =
                [this] {
                  events += "\nend\n";
                  return Ok();
                }};
  }
};

// Packs the awkward cases into one form: text before the first boundary and after the last, blanks
// after a boundary, escaped quotes in a filename, and data that starts like a boundary but differs
// after "--Xy" or stops at "--X".
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"auth_token\"\r\n"
    "\r\n"
    "tok\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a \\\"q\\\".mp3\"\r\n"
    "Content-Type: audio/mpeg\r\n"
    "\r\n"
    "\r\n--XyNot a boundary\r\n--X\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

// The line break before a boundary belongs to the boundary, so the first part is "tok" alone. The
// near misses in the second part must come back byte for byte, including its leading line break.
const std::string kEvents =
    "begin name=auth_token file=- type=\n"
    "tok\nend\n"
    "begin name=file file=<dir/a \"q\".mp3> type=audio/mpeg\n"
    "\r\n--XyNot a boundary\r\n--X\nend\n";

TEST(MultipartParserTest, SameResultForEveryWayOfSplittingTheInput) {
  // Pieces of one byte cut the input at every possible place, boundaries and headers included; the
  // last size feeds the whole body at once. With three slice sizes this makes 21 runs.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{16}, kBody.size()}) {
    for (size_t slice : {size_t{1}, size_t{4}, size_t{64 << 10}}) {
      SCOPED_TRACE(std::to_string(piece) + "/" + std::to_string(slice));
      Recorder rec;
      MultipartParser parser("XyZ", rec.Callbacks(), {.slice_bytes = slice});
      for (size_t i = 0; i < kBody.size(); i += piece) {
        ASSERT_TRUE(parser.Feed(std::string_view(kBody).substr(i, piece)));
      }
      EXPECT_TRUE(parser.Finish());
      EXPECT_TRUE(parser.done());
      EXPECT_EQ(rec.events, kEvents);
    }
  }
}

TEST(MultipartParserTest, FirstBoundaryWithoutPreamble) {
  Recorder rec;
  MultipartParser parser("b", rec.Callbacks());
  // The part has no headers, so its name and type are reported empty, and the closing boundary
  // counts without a line break after it.
  ASSERT_TRUE(parser.Feed("--b\r\n\r\nx\r\n--b--"));
  EXPECT_TRUE(parser.Finish());
  EXPECT_EQ(rec.events, "begin name= file=- type=\nx\nend\n");
}

// A large part passes through a buffer no bigger than one slice plus a
// boundary, however large the pieces handed in.
TEST(MultipartParserTest, BufferStaysBoundedForLargeParts) {
  Recorder rec;
  // Only the byte count matters here, so the 16 MiB of data is not kept.
  rec.keep_data = false;
  const size_t slice = 64u << 10;
  MultipartParser parser("boundary-1234", rec.Callbacks(), {.slice_bytes = slice});
  ASSERT_TRUE(parser.Feed("--boundary-1234\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n"));
  const std::string chunk(1u << 20, 'a');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(parser.Feed(chunk));
  ASSERT_TRUE(parser.Feed("\r\n--boundary-1234--\r\n"));
  EXPECT_TRUE(parser.Finish());
  EXPECT_EQ(rec.data_bytes, 16u << 20);
  // The bound is 65,536 bytes for the slice plus 17 for the line break, two dashes and
  // 13-character boundary: 65,553, although single pieces are 1 MiB.
  EXPECT_LE(parser.peak_buffered(), slice + std::string("\r\n--boundary-1234").size());
}

TEST(MultipartParserTest, MalformedInput) {
  struct Case {
    std::string body;
    std::string error;  // of Feed, else of Finish
  };
  const Case cases[] = {
      {"--b\r\n\r\nx", "form data: the form ends early"},
      {"no boundary at all", "form data: the form ends early"},
      {"--bxx\r\n\r\n", "form data: malformed boundary line"},
      {"--b\r\nno colon here\r\n\r\n", "form data: malformed part header"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\r\n\r\n", "form data: malformed Content-Disposition"},
      {"--b\r\nX-Big: " + std::string(20000, 'h'), "form data: part headers too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 60));
    Recorder rec;
    MultipartParser parser("b", rec.Callbacks());
    auto st = parser.Feed(tc.body);
    // Finish is called only when Feed accepted the input, so the first failure is the one
    // compared. A body that merely stops early is not an error until Finish.
    if (st) st = parser.Finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), tc.error);
  }
}

TEST(MultipartParserTest, BoundaryFromContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // "" when refused
  };
  // The media type and parameter names match in any case, and a quoted value may hold blanks and
  // semicolons. A missing or empty boundary, another media type and a 300-character boundary are
  // refused.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=z", "z"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"application/json; boundary=abc", ""},
      {"multipart/form-data; boundary=" + std::string(300, 'b'), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type.substr(0, 60));
    auto b = MultipartBoundary(tc.content_type);
    EXPECT_EQ(b ? *b : std::string(), tc.boundary);
  }
}

// Names are held with the form as values are: they count against the field
// cap, and the number of parts is capped too.
TEST(MultipartFormTest, NamesCountAndPartsAreCapped) {
  // The index at the end of a name keeps names distinct, so the parts cannot fall together under
  // one name and the count of values equals the count of parts.
  auto body_of = [](size_t parts, size_t name_bytes) {
    std::string body;
    for (size_t i = 0; i < parts; ++i) {
      body += "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name_bytes, 'n') + std::to_string(i) +
              "\"\r\n\r\nv\r\n";
    }
    return body + "--b--\r\n";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" when the form is read
  };
  // In the second case 80 names of about 16,000 bytes add up to some 1.28 MB while the values
  // total 80 bytes, so only counting names can trip the cap. The third case keeps names tiny so
  // that the number of parts is what fails.
  const Case cases[] = {
      {"a few parts", body_of(3, 10), ""},
      {"long names past the cap", body_of(80, 16000), "form data: field values too large"},
      {"too many parts", body_of(1001, 1), "form data: too many parts"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The request is built by hand with its body already in memory, so the form reader runs
    // without a server or connection.
    Request req;
    req.method = "POST";
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=b");
    req.body = tc.body;
    RequestContext c(req, nullptr);
    auto form = ReadMultipartForm(c, FormOptions{});
    if (tc.error.empty()) {
      ASSERT_TRUE(form) << form.error().what();
      EXPECT_EQ((*form)->values.size(), 3u);
    } else {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().what(), tc.error);
    }
  }
}

}  // namespace
}  // namespace tidemill::http
