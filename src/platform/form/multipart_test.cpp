/*
 * Tests readMultipartForm and readMultipartFormWithRetry end to end. Each test builds a body from
 * part() pieces and wraps it in a Post whose ScriptedBody hands it out in chosen step sizes. It
 * then checks the Form's values, file parts and contents through fileContent. TempFolder points
 * $TMPDIR at a private folder so a test can count the temporary files a read leaves behind. Error
 * cases compare the exact texts the header promises, and the retry tests check where a second
 * attempt resumes.
 */
#include "platform/form/multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/http/recorder.h"

namespace platform::form {
namespace {

// Every body below uses the boundary "xYz", so parts open with "--xYz" and the body closes with
// "--xYz--".
constexpr std::string_view kType = "multipart/form-data; boundary=xYz";

// Hands out the body in steps of at most step bytes, then ends or fails.
class ScriptedBody : public http::BodyReader {
 public:
  ScriptedBody(std::string data, std::size_t step, std::optional<std::string> failure = {})
      : data_(std::move(data)), step_(step), failure_(std::move(failure)) {}
  // With failure set, every read after the data is used up returns that error instead of 0, so the
  // reader meets a peer failure rather than a clean end.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) {
      if (failure_) return fail(*failure_);
      return 0;
    }
    // A read never returns more than step bytes, even when the caller asks for more, which places
    // read seams at chosen offsets; a step of 1 splits every delimiter.
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::optional<std::string> failure_;
  std::size_t pos_ = 0;
};

// Builds one part with its leading delimiter line, the disposition header, any extra header lines
// (each ending in CRLF), the blank line, then the content and the CRLF that belongs to the next
// delimiter. Callers append "--xYz--\r\n" to close the body.
std::string part(std::string_view disposition, std::string_view content,
                 std::string_view moreHeaders = "") {
  std::string p = "--xYz\r\nContent-Disposition: ";
  p.append(disposition).append("\r\n").append(moreHeaders).append("\r\n");
  p.append(content).append("\r\n");
  return p;
}

// Reads the content back through readAt at growing offsets, stopping on an error or a 0. The
// string is then shrunk to what was read, so short content shows up as a mismatch rather than as
// trailing NULs.
std::string fileContent(const FilePart& f) {
  std::string out(static_cast<std::size_t>(f.size()), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    auto k = f.readAt(out.data() + done, out.size() - done, done);
    EXPECT_TRUE(k);
    if (!k || *k == 0) break;
    done += *k;
  }
  out.resize(done);
  return out;
}

// Keeps the body reader alive next to the request, which holds only a raw pointer to it.
struct Post {
  http::Request r;
  std::unique_ptr<http::BodyReader> body;
};

Post post(std::string_view contentType, std::string body, std::size_t step = 1 << 20,
          std::optional<std::string> failure = {}) {
  Post p;
  p.r.method = "POST";
  // An empty contentType leaves the header absent, as in the first ErrorTable case.
  if (!contentType.empty()) p.r.header.set("Content-Type", std::string(contentType));
  p.body = std::make_unique<ScriptedBody>(std::move(body), step, std::move(failure));
  p.r.body = p.body.get();
  return p;
}

// A private temporary folder, made the reader's $TMPDIR for the test's life.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/kil-form-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, giving a folder name unique to this run.
    path_ = ::mkdtemp(tmpl);
    // The previous TMPDIR is kept so the destructor can restore it; if it was unset before, it is
    // unset again afterwards.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TempFolder() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1); else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(path_);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

TEST(Multipart, ErrorTable) {
  const std::string wellFormed = part("form-data; name=\"file\"; filename=\"a.zip\"", "x") + "--xYz--\r\n";
  struct Case {
    std::string_view contentType;
    std::string body;
    std::string_view error;
  };
  // The Content-Type cases fail before the body is read. The others have a valid type and bodies
  // that end early.
  const Case cases[] = {
      {"", wellFormed, kErrNotMultipart},
      {"application/x-www-form-urlencoded", "myFile=x", kErrNotMultipart},
      {"multipart/mixed; boundary=xYz", wellFormed, kErrNotMultipart},
      {"multipart/form-data; boundary=xYz; junk", wellFormed, kErrNotMultipart},
      {"multipart/form-data boundary=xYz", wellFormed, kErrNotMultipart},
      {"multipart/form-data", wellFormed, kErrMissingBoundary},
      {"multipart/form-data; charset=utf-8", wellFormed, kErrMissingBoundary},
      {"multipart/form-data; boundary=\"\"", wellFormed, kErrEmptyBoundary},
      {kType, "", "multipart: NextPart: EOF"},
      {kType, "just a preamble\r\n", "multipart: NextPart: EOF"},
      // Cut inside a part's content, inside its headers, before the closing line.
      {kType, "--xYz\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"a\"\r\n\r\nabc",
       "multipart: NextPart: EOF"},
      {kType, "--xYz\r\nContent-Disposition: form-da", "multipart: NextPart: EOF"},
      {kType, part("form-data; name=\"myFile\"; filename=\"a.zip\"", "x"), "multipart: NextPart: EOF"},
      {kType, part("form-data; name=\"myFile\"; filename=\"a.zip\"", "x") + "--xYz", "multipart: NextPart: EOF"},
  };
  // Through the retry, even a body cut inside a part reports "multipart: NextPart: EOF". The first
  // attempt fails, and the second reads on from where it stopped and meets the end.
  for (const Case& c : cases) {
    auto p = post(c.contentType, c.body);
    auto form = readMultipartFormWithRetry(p.r, 100 << 20);
    ASSERT_FALSE(form) << c.contentType << " / " << c.body;
    EXPECT_EQ(form.error().text(), c.error) << c.contentType << " / " << c.body;
  }
}

// The same form read in steps of various sizes, so that boundaries fall across
// reads.
class MultipartSteps : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MultipartSteps, ValuesAndFiles) {
  // The preamble, including a line that merely starts with the delimiter text, is skipped up to
  // the first real delimiter.
  std::string body = "preamble line\r\n--xYz-not-a-boundary\r\n";
  body += part("form-data; name=\"title\"", "hello world");
  body += part("form-data; name=\"myFile\"", "plain value, not a file");
  // filename="" counts as no filename: the value is plain, and firstFile("skip") is null below.
  body += part("form-data; name=\"skip\"; filename=\"\"", "also plain");
  // A disposition type other than form-data adds neither a value nor a file.
  body += part("attachment; name=\"ignored\"", "no form-data");
  // A part with a filename but no field name is dropped. The five files counted below are a.zip,
  // second.zip, ext, win and slash.
  body += part("form-data; filename=\"nameless.zip\"", "no field name");
  // The disposition type matches in any letter case, and the filename keeps only its last
  // "/"-separated element. The content holds near-delimiters ("--xYzz", "--xYz-x") and a final
  // lone CR, all of which must stay content.
  body += part("Form-Data; name=\"myFile\"; filename=\"dir/sub/a.zip\"",
               "line1\r\n--xYzz\r\n--xYz-x\r\ntail\r", "Content-Type: application/zip\r\n");
  body += part("form-data; name=\"myFile\"; filename=\"second.zip\"", "second");
  body += part("form-data; name=\"title\"", "");
  // The filename* form with a charset prefix is percent-decoded into the bytes compared below.
  body += part("form-data; name=\"ext\"; filename*=UTF-8''%E2%82%AC.zip", "e");
  // Backslashes do not separate path elements, so the whole string is kept; empty content gives
  // size 0.
  body += part("form-data; name=\"win\"; filename=\"C:\\fakepath\\w.zip\"", "");
  // A filename of just "/" is kept as it is rather than reduced to nothing.
  body += part("form-data; name=\"slash\"; filename=\"/\"", "s");
  // Text after the closing line is ignored.
  body += "--xYz--\r\nepilogue";
  auto p = post(kType, body, GetParam());
  auto form = readMultipartForm(p.r, 1 << 20);
  ASSERT_TRUE(form) << form.error().text();

  // Values keep body order, so the second, empty title follows the first.
  EXPECT_EQ(form->values("title"), (std::vector<std::string_view>{"hello world", ""}));
  EXPECT_EQ(form->values("myFile"), (std::vector<std::string_view>{"plain value, not a file"}));
  EXPECT_EQ(form->values("skip"), (std::vector<std::string_view>{"also plain"}));
  EXPECT_TRUE(form->values("ignored").empty());
  EXPECT_EQ(form->fileCount(), 5u);

  const FilePart* f = form->firstFile("myFile");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename(), "a.zip");
  EXPECT_TRUE(f->inMemory());
  EXPECT_EQ(fileContent(*f), "line1\r\n--xYzz\r\n--xYz-x\r\ntail\r");
  EXPECT_EQ(f->header().value("content-type"), "application/zip");

  ASSERT_NE(form->firstFile("ext"), nullptr);
  EXPECT_EQ(form->firstFile("ext")->filename(), "\xE2\x82\xAC.zip");
  ASSERT_NE(form->firstFile("win"), nullptr);
  EXPECT_EQ(form->firstFile("win")->filename(), "C:\\fakepath\\w.zip");
  EXPECT_EQ(form->firstFile("win")->size(), 0u);
  ASSERT_NE(form->firstFile("slash"), nullptr);
  EXPECT_EQ(form->firstFile("slash")->filename(), "/");
  EXPECT_EQ(form->firstFile("skip"), nullptr);
  // Field names match exactly, not in any letter case.
  EXPECT_EQ(form->firstFile("Myfile"), nullptr);
}

// Steps of 1, 2 and 7 bytes put seams inside delimiters and headers; 1 MiB hands out the whole
// body in one read.
INSTANTIATE_TEST_SUITE_P(Steps, MultipartSteps, ::testing::Values(1, 2, 7, 64, 1 << 20));

// Content longer than the reader's buffer, thick with beginnings of the delimiter,
// and of lengths that put the closing delimiter across the end of a full buffer at
// every offset: nothing is lost or added at the seams, in memory and in the
// temporary file.
TEST(Multipart, DelimiterBeginningsAcrossBufferEnds) {
  // Each piece begins the delimiter "\r\n--xYz" or comes close to it, so the reader must keep
  // matching across every buffer end.
  static constexpr std::string_view kPieces[] = {"\r\n--xY", "\r\n--xYz-x", "\r\r\n-", "\r", "ab\r\n--"};
  const std::string head = "--xYz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n";
  std::string filler;
  // i takes the values 0, 3, 24, 171 and so on, mixing the pieces until the filler passes 800 KiB.
  // Unsigned wrap-around keeps the index well defined.
  for (std::size_t i = 0; filler.size() < (800u << 10); i = i * 7 + 3) filler += kPieces[i % 5];
  TempFolder tmp;
  const std::size_t bufferEnd = 3 * (256u << 10);  // the reader's buffer holds 256 KiB
  // Head plus content ends from 24 bytes before the 768 KiB mark to 8 bytes after it, so the
  // closing "\r\n--xYz--" starts at each offset around the end of the third full buffer.
  for (std::size_t length = bufferEnd - head.size() - 24; length < bufferEnd - head.size() + 8; ++length) {
    // Cutting "\r\n--xYz-x" after seven bytes would leave "\r\n--xYz", a real delimiter, inside
    // the content; replacing the last byte with "a" rules that out.
    std::string content = filler.substr(0, length - 1) + "a";  // cut pieces must not end as a delimiter
    // 4 MiB holds every length in memory; 1000 bytes is far below every length, so the file goes
    // to the temporary file.
    for (std::size_t allowance : {std::size_t{4} << 20, std::size_t{1000}}) {
      auto p = post(kType, head + content + "\r\n--xYz--\r\n");
      auto form = readMultipartForm(p.r, allowance);
      ASSERT_TRUE(form) << form.error().text() << ", length " << length;
      const FilePart* f = form->firstFile("f");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->inMemory(), allowance > content.size());
      EXPECT_TRUE(fileContent(*f) == content) << "length " << length << ", allowance " << allowance;
    }
  }
}

TEST(Multipart, BareLineFeedsAndHeaderForms) {
  // Line feeds without carriage returns, folded header lines, blanks after the
  // boundary, and a part whose delimiter follows its headers directly.
  std::string body =
      "--xYz  \n"
      "Content-Disposition: form-data;\n"
      "\tname=\"a\"\n"
      "\n"
      "one\n"
      "--xYz\n"
      "Content-Disposition: form-data; name=\"b\"\n"
      "\n"
      "--xYz--\n";
  // "a" is read as "one" because the line feed before "--xYz" belongs to the delimiter and the
  // "\tname" line continues the folded disposition header.
  auto p = post(kType, body);
  auto form = readMultipartForm(p.r, 1024);
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(form->values("a"), (std::vector<std::string_view>{"one"}));
  // b's empty value shows that a delimiter may directly follow the blank line that ends the
  // headers.
  EXPECT_EQ(form->values("b"), (std::vector<std::string_view>{""}));
}

TEST(Multipart, MalformedInput) {
  struct Case {
    std::string body;
    std::string_view error;
  };
  // A header line starting with a blank has its own "initial line" error. The others fail on a
  // missing colon, a blank in the key, a control byte in the value, and text after a delimiter.
  const Case cases[] = {
      {"--xYz\r\n Content-Disposition: x\r\n\r\n", "malformed MIME header initial line: "},
      {"--xYz\r\nNo colon here\r\n\r\n", "malformed MIME header line: No colon here"},
      {"--xYz\r\nBad Key: v\r\n\r\n", "malformed MIME header line: Bad Key: v"},
      {"--xYz\r\nK: a\x01z\r\n\r\n", "malformed MIME header line: K: a\x01z"},
      {part("form-data; name=a", "x") + "--xYz trailing\r\n", "multipart: expecting a new Part; got line \"--xYz trailing\\r\\n\""},
  };
  for (const Case& c : cases) {
    auto p = post(kType, c.body);
    auto form = readMultipartForm(p.r, 1024);
    ASSERT_FALSE(form) << c.body;
    // Only prefixes are compared, since the texts may run on after the offending line.
    EXPECT_TRUE(form.error().text().starts_with(c.error)) << form.error().text();
  }
}

// Found by fuzzing: a value read one byte at a time meets an empty buffer between
// reads, which must not be copied from.
TEST(Multipart, ValueReadByteByByte) {
  // A step of 1 hands the value over one byte at a time.
  auto p = post(kType, part("form-data; name=a", "hello") + "--xYz--\r\n", 1);
  auto form = readMultipartForm(p.r, 4096);
  ASSERT_TRUE(form) << form.error().text();
  ASSERT_EQ(form->values("a").size(), 1u);
  EXPECT_EQ(form->values("a")[0], "hello");
}

TEST(Multipart, LongPreambleLinesAreSkipped) {
  // The 200 KiB preamble line has no line break and is read in 4 KiB steps; it must be skipped
  // rather than refused.
  std::string body(200 << 10, 'p');
  body += "\r\n" + part("form-data; name=\"a\"", "v") + "--xYz--\r\n";
  auto p = post(kType, body, 4096);
  auto form = readMultipartForm(p.r, 1024);
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(form->values("a"), (std::vector<std::string_view>{"v"}));
}

TEST(Multipart, FilesOverTheAllowanceGoToOneTemporaryFile) {
  TempFolder tmp;
  std::string big1(300 << 10, 'A');
  // A bare line feed inside file content is content.
  big1[1234] = '\n';
  // big2 ends with the beginning of a delimiter just before the real one.
  std::string big2 = std::string(100 << 10, 'B') + "\r\n--xY";
  std::string body = part("form-data; name=\"small\"; filename=\"s\"", "0123456789") +
                     part("form-data; name=\"big1\"; filename=\"b1\"", big1) +
                     part("form-data; name=\"fits\"; filename=\"f\"", "abcdef") +
                     part("form-data; name=\"big2\"; filename=\"b2\"", big2) + "--xYz--\r\n";
  {
    auto p = post(kType, body, 5000);
    // With 16 bytes, "small" uses 10 and big1 (300 KiB) doesn't fit in the 6 left, so it spills.
    // "fits" then takes exactly the 6 left, and big2 spills into the same temporary file.
    auto form = readMultipartForm(p.r, 16);
    ASSERT_TRUE(form) << form.error().text();
    // "small" takes 10 of 16 bytes; "fits" the remaining 6.
    EXPECT_TRUE(form->firstFile("small")->inMemory());
    EXPECT_TRUE(form->firstFile("fits")->inMemory());
    const FilePart* b1 = form->firstFile("big1");
    const FilePart* b2 = form->firstFile("big2");
    ASSERT_FALSE(b1->inMemory());
    ASSERT_FALSE(b2->inMemory());
    EXPECT_EQ(fileContent(*b1), big1);
    EXPECT_EQ(fileContent(*b2), big2);
    EXPECT_EQ(fileContent(*form->firstFile("fits")), "abcdef");

    // Both spilled parts share the form's single file in $TMPDIR.
    auto names = tmp.entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("multipart-")) << names[0];

    // copyTo streams either kind into a file descriptor at its position.
    char out[] = "/tmp/kil-form-copy-XXXXXX";
    int fd = ::mkstemp(out);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(form->firstFile("small")->copyTo(fd, "out"));
    ASSERT_TRUE(b2->copyTo(fd, "out"));
    // The buffer is 10 bytes larger than expected, so any extra bytes written would show in the
    // comparison.
    std::string got(10 + big2.size() + 10, '\0');
    ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    ::close(fd);
    ::unlink(out);
    // A failed pread returns -1, which leaves an empty string instead of a negative size.
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(got, "0123456789" + big2);

    // A moved form keeps its temporary file.
    Form moved = std::move(*form);
    EXPECT_EQ(fileContent(*moved.firstFile("big1")), big1);
    EXPECT_EQ(tmp.entries().size(), 1u);
  }
  // Leaving the scope destroys the moved form, which removes the temporary file.
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(Multipart, TemporaryFileGoesWhenTheBodyIsCutShort) {
  TempFolder tmp;
  // 200 KiB of content over a 1024-byte allowance spills to a temporary file, and the body ends
  // before any delimiter.
  std::string start = "--xYz\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"a.zip\"\r\n\r\n" +
                      std::string(200 << 10, 'z');
  for (bool peerFails : {false, true}) {
    auto p = post(kType, start, 4096, peerFails ? std::optional<std::string>("connection reset") : std::nullopt);
    auto form = readMultipartForm(p.r, 1024);
    ASSERT_FALSE(form);
    // A clean end inside a part gives "unexpected EOF", and a peer failure comes back with its own
    // text, unprefixed; either way the partly written file is gone.
    EXPECT_EQ(form.error().text(), peerFails ? "connection reset" : "unexpected EOF");
    EXPECT_TRUE(tmp.entries().empty());

    auto again = post(kType, start, 4096, peerFails ? std::optional<std::string>("connection reset") : std::nullopt);
    // The retry's second attempt starts at the end of the body, so its error carries the
    // "multipart: NextPart: " prefix.
    auto retried = readMultipartFormWithRetry(again.r, 1024);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().text(),
              peerFails ? "multipart: NextPart: connection reset" : "multipart: NextPart: EOF");
    EXPECT_TRUE(tmp.entries().empty());
  }
}

TEST(Multipart, UnwritableTemporaryFolder) {
  // TempFolder is made here only so TMPDIR is restored afterwards; the next line points it at a
  // missing folder.
  TempFolder tmp;
  ::setenv("TMPDIR", "/nonexistent-kil-folder", 1);
  auto p = post(kType, part("form-data; name=\"f\"; filename=\"a\"", "0123456789") + "--xYz--\r\n");
  // A 4-byte allowance forces the 10-byte file to spill, so the open is attempted and fails.
  auto form = readMultipartForm(p.r, 4);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().text(), "open /nonexistent-kil-folder/multipart-*: no such file or directory");
}

TEST(Multipart, PartLimit) {
  std::string parts;
  // Exactly kMaxParts parts are accepted; one more makes the read fail.
  for (int i = 0; i < kMaxParts; ++i) parts += part("form-data; name=\"v\"", "x");
  {
    auto p = post(kType, parts + "--xYz--\r\n");
    auto form = readMultipartForm(p.r, 1024);
    ASSERT_TRUE(form) << form.error().text();
    EXPECT_EQ(form->values("v").size(), static_cast<std::size_t>(kMaxParts));
  }
  {
    auto p = post(kType, parts + part("form-data; name=\"v\"", "x") + "--xYz--\r\n");
    auto form = readMultipartForm(p.r, 1024);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().text(), kErrTooLarge);
  }
}

TEST(Multipart, MetadataLimit) {
  // Names, values and headers share what files leave of the allowance plus
  // 10 MiB; each stored entry also costs a little bookkeeping.
  const std::size_t allowance = 1000;
  // File content leaves all 1000 bytes of the allowance unused, so names, values and headers may
  // use 1000 bytes plus 10 MiB.
  const std::size_t limit = allowance + static_cast<std::size_t>(kMetadataAllowanceBytes);
  {
    // Staying 1024 bytes under the limit leaves room for the name, the headers and the
    // bookkeeping.
    auto p = post(kType, part("form-data; name=\"v\"", std::string(limit - 1024, 'v')) + "--xYz--\r\n");
    auto form = readMultipartForm(p.r, allowance);
    ASSERT_TRUE(form) << form.error().text();
  }
  {
    // A value as large as the whole limit goes over it once the name and headers are counted.
    auto p = post(kType, part("form-data; name=\"v\"", std::string(limit, 'v')) + "--xYz--\r\n");
    auto form = readMultipartForm(p.r, allowance);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().text(), kErrTooLarge);
  }
  {
    // Many small values add up as well.
    std::string body;
    // Eleven values of 1 MiB total 11 MiB, over 10 MiB plus 1000, though each one alone fits.
    for (int i = 0; i < 11; ++i) body += part("form-data; name=\"v\"", std::string(1 << 20, 'v'));
    auto p = post(kType, body + "--xYz--\r\n");
    auto form = readMultipartForm(p.r, allowance);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().text(), kErrTooLarge);
  }
  {
    // An endless header line stops at the limit too.
    auto p = post(kType, "--xYz\r\nX-Long: " + std::string(limit + 10, 'h'));
    // The header line never ends, so only the limit stops the read.
    auto form = readMultipartForm(p.r, allowance);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().text(), kErrTooLarge);
  }
}

TEST(Multipart, SecondAttemptReadsOnWhereTheFirstStopped) {
  TempFolder tmp;
  const std::string file = part("form-data; name=\"myFile\"; filename=\"late.zip\"", "payload");
  // An 11 MiB value is over the limit of a first attempt with no allowance for
  // files. The second attempt skips the rest of the value and finds the file.
  std::string value = part("form-data; name=\"big\"", std::string(11 << 20, 'v'));
  {
    auto p = post(kType, value + file + "--xYz--\r\n", 64 << 10);
    // With maxMemory 0 the first attempt's limit is 10 MiB, which the value passes. The second
    // attempt, with 32 MiB, starts inside the value and skips the rest of it as preamble until the
    // next delimiter.
    auto form = readMultipartFormWithRetry(p.r, 0);
    ASSERT_TRUE(form) << form.error().text();
    const FilePart* f = form->firstFile("myFile");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename(), "late.zip");
    EXPECT_EQ(fileContent(*f), "payload");
    // The partly read value belonged to the failed first form, so the returned form holds no
    // "big".
    EXPECT_TRUE(form->values("big").empty());
  }
  {
    // Only the closing line after the part over the limit: the second attempt
    // reads an empty form, which holds no file.
    auto p = post(kType, value + "--xYz--\r\n", 64 << 10);
    auto form = readMultipartFormWithRetry(p.r, 0);
    ASSERT_TRUE(form) << form.error().text();
    EXPECT_EQ(form->firstFile("myFile"), nullptr);
  }
  {
    // Cut short after the part over the limit: the second attempt meets the end.
    auto p = post(kType, value, 64 << 10);
    auto form = readMultipartFormWithRetry(p.r, 0);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().text(), "multipart: NextPart: EOF");
  }
  {
    // Part 1001 is over the count; the file after it is found on the second try.
    std::string body;
    // i runs from 0 to kMaxParts inclusive: 1001 parts, one over the count.
    for (int i = 0; i <= kMaxParts; ++i) body += part("form-data; name=\"v\"", "x");
    auto p = post(kType, body + file + "--xYz--\r\n");
    // 100 MiB keeps every limit but the part count out of the way.
    auto form = readMultipartFormWithRetry(p.r, 100 << 20);
    ASSERT_TRUE(form) << form.error().text();
    ASSERT_NE(form->firstFile("myFile"), nullptr);
    EXPECT_EQ(form->firstFile("myFile")->filename(), "late.zip");
  }
  // No attempt in this test leaves a temporary file behind.
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace platform::form
