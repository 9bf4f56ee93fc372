/*
 * Drives the upload route against a fresh temporary working directory, with startBuild replaced by
 * a recorder of stored names. Each test builds a raw multipart body and passes it through
 * uploadHandler into a ResponseRecorder. It then checks status, headers, body, files left on disk
 * and registry claims. The registry is shared between tests, so a test that expects a claim to
 * survive releases it itself.
 */
#include "build/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build/build_task.h"
#include "logs/output_writer.h"
#include "platform/http/recorder.h"

namespace build {

// The build task is not part of these tests: starting one only records its name.
std::vector<std::string> startedBuilds;
// Records the stored name only. No task runs, so each test releases the claims of its successful
// uploads itself.
void startBuild(std::string storedFileName) { startedBuilds.push_back(std::move(storedFileName)); }

namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::StringBody;

// The boundary parameter has two fewer leading dashes than the delimiter lines in the body, since
// each delimiter is "--" plus the boundary.
constexpr std::string_view kType = "multipart/form-data; boundary=----kilnyardBoundary";

// A form with one file part; dispositionTail follows the field name in its
// Content-Disposition.
std::string fileFormRaw(std::string_view field, std::string_view dispositionTail, std::string_view content) {
  // Builds one part and the closing delimiter; the content is inserted as is, so it may itself
  // hold CRLF or dashes.
  std::string b = "------kilnyardBoundary\r\nContent-Disposition: form-data; name=\"";
  b.append(field).append("\"; ").append(dispositionTail).append("\r\n");
  b.append("Content-Type: application/octet-stream\r\n\r\n");
  b.append(content).append("\r\n------kilnyardBoundary--\r\n");
  return b;
}

std::string fileForm(std::string_view field, std::string_view filename, std::string_view content) {
  return fileFormRaw(field, "filename=\"" + std::string(filename) + "\"", content);
}

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& name) {
  struct stat st;
  // lstat, not stat, so a dangling symbolic link counts as existing.
  return ::lstat(name.c_str(), &st) == 0;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs inside its own directory, since the handler stores files in the working
    // directory. The "out" directory also makes "out.zip" a taken name below.
    char tmpl[] = "/tmp/kil-upload-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ASSERT_EQ(::mkdir("out", 0755), 0);
    ASSERT_EQ(::mkdir("tmp", 0755), 0);
    // TMPDIR points into the test directory so the temporary files of a large form can be listed;
    // the old value comes back in TearDown.
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    startedBuilds.clear();
  }
  void TearDown() override {
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1); else ::unsetenv("TMPDIR");
    ::chmod(dir_.c_str(), 0755);
    ASSERT_EQ(::chdir(old_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  ResponseRecorder serve(std::string method, std::string_view contentType, std::string body) {
    StringBody reader(std::move(body));
    Request r;
    r.method = std::move(method);
    r.target = r.path = "/upload";
    if (!contentType.empty()) r.header.set("Content-Type", std::string(contentType));
    r.body = &reader;
    ResponseRecorder w;
    uploadHandler(w, r);
    return w;
  }
  ResponseRecorder upload(std::string_view filename, std::string_view content) {
    return serve("POST", kType, fileForm("myFile", filename, content));
  }
  static void expectPlainError(const ResponseRecorder& w, int status, std::string_view message) {
    EXPECT_EQ(w.status(), status);
    // A plain error reply is the message plus a newline.
    EXPECT_EQ(w.body(), std::string(message) + "\n");
    EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader().value("X-Content-Type-Options"), "nosniff");
  }
  // True when the name is free in the registry; leaves it free.
  static bool unclaimed(const std::string& project) {
    // A successful claim shows nobody held the name; releasing it at once leaves the registry as
    // it was.
    if (!logs::registry().claim(project)) return false;
    logs::registry().release(project);
    return true;
  }
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/tmp")) out.push_back(e.path().string());
    return out;
  }

  std::string dir_;
  std::filesystem::path old_;
  std::optional<std::string> oldTmp_;
};

TEST_F(Upload, GetShowsThePage) {
  ResponseRecorder w = serve("GET", "", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body().size(), 426u);
  EXPECT_EQ(w.body(), kUploadPage);
  EXPECT_TRUE(w.body().starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n"));
  EXPECT_NE(w.body().find("\n    <input type=\"file\" name=\"myFile\" />\n"), std::string::npos);
  EXPECT_TRUE(w.body().ends_with("</body>\n</html>"));
  EXPECT_TRUE(w.sentHeader().entries().empty());
}

TEST_F(Upload, OtherMethodsWriteNothing) {
  // "get" and "post" get nothing either, since the method comparison is case sensitive.
  for (std::string method : {"HEAD", "PUT", "DELETE", "get", "post"}) {
    ResponseRecorder w = serve(method, kType, fileForm("myFile", "hello.zip", "x"));
    EXPECT_FALSE(w.wroteHeader()) << method;
    EXPECT_TRUE(w.body().empty()) << method;
    EXPECT_TRUE(w.sentHeader().entries().empty()) << method;
  }
  EXPECT_FALSE(exists("hello.zip"));
  EXPECT_TRUE(startedBuilds.empty());
}

TEST_F(Upload, FormErrors) {
  struct Case {
    std::string_view contentType;
    std::string body;
    std::string_view message;
  };
  // Covers a wrong or missing type, a missing or empty boundary, an empty or truncated body, a
  // file under another field, and a "myFile" part without a filename, which is a value and not a
  // file.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "myFile=hello.zip", "request Content-Type isn't multipart/form-data"},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", fileForm("myFile", "a.zip", "x"), "no multipart boundary param in Content-Type"},
      // "boundary=" with nothing after it is no parameter at all: a malformed type.
      {"multipart/form-data; boundary=", fileForm("myFile", "a.zip", "x"),
       "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=\"\"", fileForm("myFile", "a.zip", "x"), "multipart: boundary is empty"},
      {kType, "", "multipart: NextPart: EOF"},
      {kType, fileForm("myFile", "a.zip", "x").substr(0, 150), "multipart: NextPart: EOF"},
      {kType, fileForm("file", "a.zip", "x"), "http: no such file"},
      {kType,
       "------kilnyardBoundary\r\nContent-Disposition: form-data; name=\"myFile\"\r\n\r\n"
       "a.zip\r\n------kilnyardBoundary--\r\n",
       "http: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ResponseRecorder w = serve("POST", c.contentType, c.body);
    expectPlainError(w, 400, c.message);
  }
  EXPECT_TRUE(startedBuilds.empty());
  EXPECT_FALSE(exists("a.zip"));
}

TEST_F(Upload, StoresTheFileAndStartsTheBuild) {
  // The content holds CRLF and a dash line that is not the boundary, so it must be copied byte for
  // byte.
  ResponseRecorder w = upload("hello.tar.gz", "archive bytes\r\n--not-a-boundary");
  EXPECT_EQ(w.status(), 200);
  const auto& h = w.sentHeader();
  EXPECT_EQ(h.value("Content-Type"), "text/html");
  EXPECT_EQ(h.value("Charset"), "utf-8");
  EXPECT_EQ(h.value("Logfile"), "/log/hello");
  ASSERT_EQ(h.entries().size(), 3u);
  EXPECT_EQ(h.entries()[1].first, "Charset");
  EXPECT_EQ(h.entries()[2].first, "Logfile");
  EXPECT_EQ(w.body(),
            "<center><h3>Successfully Uploaded File</h3><br><a href=\"/log/hello\">View Log</a></center>");
  EXPECT_EQ(readFile("hello.tar.gz"), "archive bytes\r\n--not-a-boundary");
  struct stat st;
  ASSERT_EQ(::stat("hello.tar.gz", &st), 0);
  // Reads the umask by setting it to zero and restoring it, then applies it to 0666 as open does.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(startedBuilds, std::vector<std::string>{"hello.tar.gz"});
  // The claim stays with the build task, which releases it.
  EXPECT_FALSE(unclaimed("hello"));
  // Released here so the claim does not reach later tests.
  logs::registry().release("hello");
}

TEST_F(Upload, TakenOrReservedNames) {
  // "hello" exists as a directory and "busy" is claimed. Every listed name is refused because its
  // project exists, is claimed or is rejected by isAcceptable.
  ASSERT_EQ(::mkdir("hello", 0755), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  ASSERT_TRUE(logs::registry().claim("busy"));
  for (std::string_view name : {"hello.tar.gz", "hello", "out.zip", ".pass.tar.gz", "kilnyard.zip", ".zip",
                                "..zip", "/", "busy.zip"}) {
    SCOPED_TRACE(name);
    ResponseRecorder w = upload(name, "x");
    expectPlainError(w, 400, "Project already exists");
  }
  EXPECT_FALSE(exists("hello.tar.gz"));
  EXPECT_FALSE(exists("out.zip"));
  EXPECT_FALSE(exists("busy.zip"));
  EXPECT_TRUE(startedBuilds.empty());
  // Refusals give their claims back; another upload's claim stays.
  EXPECT_TRUE(unclaimed("hello"));
  EXPECT_TRUE(unclaimed("out"));
  EXPECT_FALSE(unclaimed("busy"));
  logs::registry().release("busy");

  // A dangling symbolic link named like the project does not block it, although lstat reports it
  // as existing.
  ResponseRecorder ok = upload("dangling.zip", "y");
  EXPECT_EQ(ok.status(), 200);
  logs::registry().release("dangling");
}

TEST_F(Upload, NamesAreReducedEscapedAndOverwritten) {
  {
    // Directories in the file name are dropped: only "a.zip" is written, and the project is "a".
    ResponseRecorder w = upload("dir/sub/a.zip", "aaa");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeader().value("Logfile"), "/log/a");
    EXPECT_EQ(readFile("a.zip"), "aaa");
    logs::registry().release("a");
  }
  {
    std::string name = "x<\"'&>.zip";
    // The backslash escapes the quote inside the quoted filename, so the stored name is
    // x<"'&>.zip. The Logfile header carries it raw and the link HTML-escaped.
    ResponseRecorder w = upload("x<\\\"'&>.zip", "");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeader().value("Logfile"), "/log/x<\"'&>");
    EXPECT_NE(w.body().find("href=\"/log/x&lt;&#34;&#39;&amp;&gt;\""), std::string::npos) << w.body();
    EXPECT_TRUE(exists(name));
    EXPECT_EQ(readFile(name), "");
    logs::registry().release("x<\"'&>");
  }
  {
    // The longer existing file is truncated, so only "new" is left.
    std::ofstream("over.tar.gz") << "an older and much longer upload";
    ResponseRecorder w = upload("over.tar.gz", "new");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(readFile("over.tar.gz"), "new");
    logs::registry().release("over");
  }
  EXPECT_EQ(startedBuilds, (std::vector<std::string>{"a.zip", "x<\"'&>.zip", "over.tar.gz"}));
}

TEST_F(Upload, StoredFileCannotBeCreated) {
  ASSERT_EQ(::mkdir("folder.d", 0755), 0);
  // A 300-character name is longer than common file systems allow for one name, so open fails.
  const std::string longName = std::string(300, 'n') + ".zip";
  struct Case {
    std::string disposition;
    std::string message;
    std::string project;
  };
  // The length 30 keeps the NUL byte in the expected text instead of ending it there. Each case
  // also checks that the project's claim was given back.
  const Case cases[] = {
      {"filename=folder.d", "open folder.d: is a directory", "folder"},
      {"filename=" + longName, "open " + longName + ": file name too long", std::string(300, 'n')},
      // A NUL byte can only come percent-encoded; the name is never cut at it.
      {"filename*=UTF-8''a%00b.zip", std::string("open a\0b.zip: invalid argument", 30),
       std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    StringBody reader(fileFormRaw("myFile", c.disposition, "x"));
    Request r;
    r.method = "POST";
    r.header.set("Content-Type", std::string(kType));
    r.body = &reader;
    ResponseRecorder w;
    uploadHandler(w, r);
    expectPlainError(w, 500, c.message);
    EXPECT_TRUE(unclaimed(c.project));
  }
  EXPECT_FALSE(exists("a"));
  EXPECT_TRUE(startedBuilds.empty());
}

TEST_F(Upload, UnwritableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the super-user";
  // Without write permission on the working directory, creating a.zip fails after the claim was
  // taken.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  ResponseRecorder w = upload("a.zip", "x");
  expectPlainError(w, 500, "open a.zip: permission denied");
  EXPECT_TRUE(unclaimed("a"));
  EXPECT_TRUE(startedBuilds.empty());
}

TEST_F(Upload, LargeFilePassesThroughATemporaryFile) {
  // One byte over the in-memory limit forces a temporary file. A letter every 4093 bytes makes
  // moved or lost chunks show in the comparison.
  std::string content(kUploadMaxMemoryBytes + 1, '\0');
  for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>('a' + i % 26);
  ResponseRecorder w = upload("big.tar", content);
  EXPECT_EQ(w.status(), 200);
  // EXPECT_TRUE on == keeps a failure from printing two strings of over 100 MiB.
  EXPECT_TRUE(readFile("big.tar") == content);
  // The temporary file is gone once the request is served.
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_EQ(startedBuilds, std::vector<std::string>{"big.tar"});
  logs::registry().release("big");
}

}  // namespace
}  // namespace build
