// Faults through the service binary: a full disk at each step of an upload's
// road, the results folder removed or read-only during builds, the credential
// file changing under requests, clients that vanish or trickle, a service killed
// mid-build and started again, and running out of descriptors. After each fault
// the service must answer, and every result and log finished before must be
// byte for byte what it was. Mounting needs root; those tests skip otherwise.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

#include "fault_service.h"

namespace kil::faults {
namespace {

namespace fs = std::filesystem;

class Faults : public ::testing::Test {
 protected:
  // Starts the service in work with a credential file; false when it did not come up.
  bool start(const fs::path& work, std::vector<std::string> env = {}) {
    // The service must share the namespace in which the test mounts.
    if (isRoot()) privateMounts();
    work_ = work;
    if (!fs::exists(work / ".pass")) std::ofstream(work / ".pass", std::ios::binary) << kPassFile;
    service_.emplace(work, logs_.path(), std::move(env));
    return service_->ready();
  }

  // A tar.gz of a folder holding build.sh with script, after prepare ran in it.
  std::string archive(const std::string& project, const std::string& script,
                      const std::string& prepare = "") {
    fs::path src = scratch_.path() / "src" / project;
    fs::create_directories(src);
    std::ofstream(src / "build.sh") << script;
    std::string out = (scratch_.path() / (project + ".tar.gz")).string();
    std::string cmd = "cd " + shellQuote(src.string()) + " && " + (prepare.empty() ? "" : prepare + " && ") +
                      "tar -czf " + shellQuote(out) + " *";
    if (std::system(cmd.c_str()) != 0) return "";
    return e2e::readFile(out);
  }

  std::optional<Response> upload(const std::string& fileName, const std::string& content) {
    return service_->request("POST", "/upload", multipartType(),
                             multipartHead(fileName) + content + multipartTail());
  }

  // Polls the log viewer (bounded) until the log holds needle; the last body seen.
  std::string waitForLog(const std::string& project, const std::string& needle, int seconds = 60) {
    std::string body;
    for (int i = 0; i < seconds * 20; ++i) {
      auto r = service_->request("GET", "/log/" + project);
      if (r && r->status == 200) {
        body = r->body;
        if (body.find(needle) != std::string::npos) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return body;
  }

  // Waits (bounded) until a path is gone from the working folder.
  bool waitGone(const std::string& name, int seconds = 30) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (!fs::exists(fs::symlink_status(work_ / name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Uploads and builds project to its persisted log; the log's text.
  std::string buildToEnd(const std::string& project, const std::string& script,
                         const std::string& prepare = "") {
    std::string data = archive(project, script, prepare);
    auto r = upload(project + ".tar.gz", data);
    if (!r || r->status != 200) return "upload refused";
    if (!waitPersisted(project)) return "no persisted log";
    return e2e::readFile(work_ / "out" / (project + ".log"));
  }

  // Waits (bounded) until the build has persisted its log and removed its folder.
  bool waitPersisted(const std::string& project) {
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(work_ / "out" / (project + ".log")) && !fs::exists(work_ / project)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Builds "keep" and remembers its result and log, to compare after a fault.
  void buildKeep(const std::string& prepare = "") {
    std::string log = buildToEnd("keep", "echo keeping\n", prepare);
    ASSERT_NE(log.find("moved into /out/keep.tar.gz\n"), std::string::npos) << log;
    keepResult_ = e2e::readFile(work_ / "out" / "keep.tar.gz");
    keepLog_ = log;
  }

  // The service answers, and "keep" is on disk and served exactly as it was.
  void expectKeepIntact() {
    ASSERT_TRUE(service_->alive()) << service_->stderrText();
    EXPECT_EQ(e2e::readFile(work_ / "out" / "keep.tar.gz"), keepResult_);
    EXPECT_EQ(e2e::readFile(work_ / "out" / "keep.log"), keepLog_);
    auto result = service_->request("GET", "/out/keep.tar.gz");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body == keepResult_);
    auto log = service_->request("GET", "/log/keep");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_EQ(log->body, keepLog_);
  }

  // A fresh build still goes all the way.
  void expectNewBuildWorks(const std::string& project) {
    std::string log = buildToEnd(project, "echo fine\n");
    EXPECT_NE(log.find("fine\nbuild.sh executed\nBuild files archived and moved into /out/" + project +
                       ".tar.gz\n"),
              std::string::npos)
        << log;
  }

  TempDir logs_;
  TempDir scratch_;
  fs::path work_;
  std::optional<Service> service_;
  std::string keepResult_;
  std::string keepLog_;
};

// ---- A full disk under the working folder --------------------------------------

class DiskFull : public Faults {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
    disk_.emplace("16m");
    ASSERT_TRUE(disk_->ok()) << disk_->error();
    ASSERT_TRUE(start(disk_->path())) << service_->stderrText();
    buildKeep();
  }
  std::optional<Tmpfs> disk_;
};

TEST_F(DiskFull, UploadCopyFailsWith500AndSystemText) {
  std::string noise(24u << 20, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(noise.data(), static_cast<std::streamsize>(noise.size()));
  auto r = upload("big.tar.gz", noise);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(r->body.find("big.tar.gz: no space left on device\n"), std::string::npos) << r->body;
  // No build was started for the partial stored file, which stays.
  auto log = service_->request("GET", "/log/big");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 404);
  EXPECT_TRUE(fs::exists(work_ / "big.tar.gz"));
  fs::remove(work_ / "big.tar.gz");
  expectKeepIntact();
  expectNewBuildWorks("after");
}

TEST_F(DiskFull, UnpackFailsWithItsLogLineAndNoBuild) {
  // 40 MiB of text compresses to little but fills the disk when written out.
  std::string data = archive("flood", "echo never\n", "yes kilnyard | head -c 41943040 > data");
  auto r = upload("flood.tar.gz", data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string log = waitForLog("flood", "exiting");
  EXPECT_EQ(log.rfind("Could not extract archive: ", 0), 0u) << log;
  EXPECT_NE(log.find("no space left on device"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" Unable to build; exiting\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_FALSE(fs::exists(work_ / "out" / "flood.tar.gz"));
  // The stored file and the partial folder stay and block the name until removed.
  EXPECT_TRUE(fs::exists(work_ / "flood.tar.gz"));
  auto again = upload("flood.tar.gz", data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, "Project already exists\n");
  fs::remove_all(work_ / "flood");
  fs::remove(work_ / "flood.tar.gz");
  expectKeepIntact();
  expectNewBuildWorks("after");
}

TEST_F(DiskFull, PackFailsWithItsLogLineAndNothingAnnounced) {
  std::string data = archive("bulky", "head -c 10485760 /dev/urandom > noise\necho made noise\n");
  auto r = upload("bulky.tar.gz", data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string log = waitForLog("bulky", "exiting");
  EXPECT_NE(log.find("made noise\nbuild.sh executed\nBuild files could not be archived :"), std::string::npos)
      << log;
  EXPECT_NE(log.find("no space left on device"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" Unable to make build files available; exiting\n")) << log;
  EXPECT_EQ(log.find("moved into"), std::string::npos) << log;
  EXPECT_TRUE(waitGone("bulky"));
  EXPECT_FALSE(fs::exists(work_ / "out" / "bulky.log"));
  // The unfinished result stays until it is deleted.
  auto del = service_->request("POST", "/delete", "Content-Type: application/x-www-form-urlencoded\r\n",
                               "name=bulky");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "Deleted project bulky");
  EXPECT_FALSE(fs::exists(work_ / "out" / "bulky.tar.gz"));
  expectKeepIntact();
  expectNewBuildWorks("after");
}

TEST_F(DiskFull, LogPersistFailsAndTheLiveLogStaysWhole) {
  // The script fills the disk, leaves 1 MiB free (enough for the packed zeros)
  // and prints 3 MiB, which cannot be persisted.
  std::string data = archive("chatty",
                             "cat /dev/zero > fill 2>/dev/null\n"
                             "truncate -s -1M fill\n"
                             "yes 'chatty line of output' | head -c 3145728\n");
  auto r = upload("chatty.tar.gz", data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string log = waitForLog("chatty", "/out/chatty.tar.gz\n");
  ASSERT_TRUE(log.ends_with("build.sh executed\nBuild files archived and moved into /out/chatty.tar.gz\n"))
      << log.substr(0, 300);
  EXPECT_GT(log.size(), 3145728u);
  EXPECT_TRUE(waitGone("chatty"));
  // No partial file passes for the persisted log; the live log keeps all of it.
  EXPECT_FALSE(fs::exists(work_ / "out" / "chatty.log"));
  auto live = service_->request("GET", "/log/chatty");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_TRUE(live->body == log);
  std::string list = "tar -tzf " + shellQuote((work_ / "out" / "chatty.tar.gz").string()) + " > /dev/null";
  EXPECT_EQ(std::system(list.c_str()), 0);
  expectKeepIntact();
  expectNewBuildWorks("after");
}

// ---- The results folder changes while builds run ---------------------------------

class OutFolder : public Faults {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start(work_dir_.path())) << service_->stderrText();
    buildKeep();
    flag_ = (scratch_.path() / "go").string();
  }
  // Starts a build that waits for the flag file and returns once it runs.
  void startWaitingBuild(const std::string& project) {
    std::string data = archive(project, "echo waiting\nwhile [ ! -e " + shellQuote(flag_) +
                                            " ]; do sleep 0.05; done\necho done waiting\n");
    auto r = upload(project + ".tar.gz", data);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_NE(waitForLog(project, "waiting\n").find("waiting\n"), std::string::npos);
  }
  TempDir work_dir_;
  std::string flag_;
};

TEST_F(OutFolder, RemovedDuringBuildIsMadeAgainByPacking) {
  startWaitingBuild("slow");
  fs::remove_all(work_ / "out");
  auto listing = service_->request("GET", "/out/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 404);
  EXPECT_EQ(listing->body, "404 page not found\n");
  std::ofstream(flag_) << "";
  ASSERT_TRUE(waitGone("slow"));
  std::string log = e2e::readFile(work_ / "out" / "slow.log");
  EXPECT_TRUE(log.ends_with("done waiting\nbuild.sh executed\nBuild files archived and moved into /out/slow.tar.gz\n"))
      << log;
  auto after = service_->request("GET", "/out/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "<pre>\n<a href=\"slow.log\">slow.log</a>\n<a href=\"slow.tar.gz\">slow.tar.gz</a>\n</pre>\n");
}

TEST_F(OutFolder, ReadOnlyDuringBuildFailsPackingAndKeepsEarlierResults) {
  if (!isRoot()) GTEST_SKIP() << "a read-only bind mount needs root";
  startWaitingBuild("slow");
  ReadOnlyBind ro(work_ / "out");
  ASSERT_TRUE(ro.ok());
  std::ofstream(flag_) << "";
  std::string log = waitForLog("slow", "exiting");
  EXPECT_TRUE(log.ends_with("done waiting\nbuild.sh executed\nBuild files could not be archived :creating "
                            "out/slow.tar.gz: open out/slow.tar.gz: read-only file system Unable to make "
                            "build files available; exiting\n"))
      << log;
  EXPECT_TRUE(waitGone("slow"));
  // Deletion reports success while removing nothing; downloads go on.
  auto del = service_->request("POST", "/delete", "Content-Type: application/x-www-form-urlencoded\r\n",
                               "name=keep");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "Deleted project keep");
  expectKeepIntact();
  ro.undo();
  expectNewBuildWorks("slow");
}

// ---- The credential file changes while requests arrive ----------------------------

TEST_F(Faults, PassFileChangesWhileRequestsArrive) {
  TempDir work;
  ASSERT_TRUE(start(work.path())) << service_->stderrText();
  const fs::path pass = work.path() / ".pass";
  const std::string otherUser = std::string("other") + (kPassFile + 5);
  const std::string otherAuth = "Basic b3RoZXI6c2VjcmV0";  // other:secret

  // Background clients: every reply is 200 or 401, or the connection is closed
  // without one while the file is unusable.
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0}, closed{0}, unexpected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        auto r = service_->request("GET", "/upload");
        if (!r) {
          ++closed;
        } else if (r->status == 200 || r->status == 401) {
          ++replies;
        } else {
          ++unexpected;
        }
      }
    });
  }

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* logged;  // the failed-request entry's error text; "" when requests are answered
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove(pass); }, "open .pass: no such file or directory"},
      {"emptied", [&] { std::ofstream(pass, std::ios::trunc); }, "Invalid .pass file"},
      {"folder", [&] { fs::remove(pass); fs::create_directory(pass); }, "read .pass: is a directory"},
      {"edited", [&] { std::ofstream(pass, std::ios::trunc) << otherUser; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = service_->request("GET", "/upload");
    if (*c.logged != '\0') {
      EXPECT_FALSE(r) << r->status;
      EXPECT_TRUE(service_->waitForStderr(std::string("http: panic serving 127.0.0.1:")));
      EXPECT_TRUE(service_->waitForStderr(std::string(": ") + c.logged + "\n"));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->body, "Unauthorized.\n");
      auto other = service_->request("GET", "/upload", "", "", otherAuth);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->status, 200);
    }
    // Put the account back: the next request is admitted again.
    fs::remove_all(pass);
    std::ofstream(pass, std::ios::binary) << kPassFile;
    auto back = service_->request("GET", "/upload");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(service_->alive());
  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(replies, 0);
  EXPECT_GT(closed, 0);
}

// ---- Clients that vanish or trickle --------------------------------------------

class Clients : public Faults {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start(work_dir_.path(), {"TMPDIR=" + tmp_.path().string()})) << service_->stderrText();
  }
  // Waits (bounded) until the service holds at most n descriptors.
  bool waitDescriptorsAtMost(int n) {
    for (int i = 0; i < 500; ++i) {
      if (openDescriptors(service_->pid()) <= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool waitTmpEmpty() {
    for (int i = 0; i < 500; ++i) {
      if (folderEntries(tmp_.path()).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void expectOthersServed() {
    auto r = service_->request("GET", "/out/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  TempDir work_dir_;
  TempDir tmp_;
};

TEST_F(Clients, DisconnectsMidUploadDownloadAndLiveLogLeaveNothingBehind) {
  // A 16 MiB result cannot sit whole in the socket buffers.
  buildKeep("head -c 16777216 /dev/urandom > noise");
  const int baseline = openDescriptors(service_->pid());

  {  // Mid-upload, once the body has gone past memory into a temporary file.
    Conn c(service_->port());
    std::string head = multipartHead("partial.tar.gz");
    std::uint64_t total = head.size() + (200u << 20) + multipartTail().size();
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kAuth) + "\r\n" +
                       multipartType() + "Content-Length: " + std::to_string(total) + "\r\n\r\n" + head));
    std::string chunk(1u << 20, 'x');
    for (int i = 0; i < 110; ++i) ASSERT_TRUE(c.send(chunk));
    bool spilled = false;
    for (int i = 0; i < 500 && !spilled; ++i) {
      for (const auto& name : folderEntries(tmp_.path())) spilled |= name.rfind("multipart-", 0) == 0;
      if (!spilled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(spilled);
  }
  EXPECT_TRUE(waitTmpEmpty()) << ::testing::PrintToString(folderEntries(tmp_.path()));
  EXPECT_FALSE(fs::exists(work_ / "partial.tar.gz"));
  expectOthersServed();

  {  // Mid-download.
    Conn c(service_->port());
    ASSERT_TRUE(c.send("GET /out/keep.tar.gz HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kAuth) +
                       "\r\n\r\n"));
    char buf[65536];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
  }
  expectOthersServed();

  {  // Mid-live-log: a running build with 16 MiB of output so far.
    std::string flag = (scratch_.path() / "go").string();
    std::string data = archive("chatter", "head -c 16777216 /dev/zero | tr '\\0' x\necho\nwhile [ ! -e " +
                                              shellQuote(flag) + " ]; do sleep 0.05; done\n");
    auto r = upload("chatter.tar.gz", data);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    for (int i = 0; i < 1000; ++i) {
      auto l = service_->request("GET", "/log/chatter");
      if (l && l->body.size() > (16u << 20)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
      Conn c(service_->port());
      ASSERT_TRUE(c.send("GET /log/chatter HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kAuth) +
                         "\r\n\r\n"));
      char buf[65536];
      ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    }
    expectOthersServed();
    std::ofstream(flag) << "";
    ASSERT_TRUE(waitGone("chatter"));
    EXPECT_TRUE(fs::exists(work_ / "out" / "chatter.log"));
  }

  // The partial upload left no claim on its name behind.
  auto again = upload("partial.tar.gz", archive("partial", "echo fine\n"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_TRUE(waitPersisted("partial"));
  EXPECT_TRUE(waitDescriptorsAtMost(baseline)) << openDescriptors(service_->pid()) << " > " << baseline;
  EXPECT_TRUE(waitTmpEmpty());
  expectKeepIntact();
}

TEST_F(Clients, OneByteASecondHoldsUpNobody) {
  buildKeep();
  const std::string header = "GET /out/keep.log HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kAuth) +
                             "\r\n\r\n";
  const std::string upload = multipartHead("trickle.tar.gz") + archive("trickle", "echo trickled\n") +
                             multipartTail();
  const std::string uploadHead = "POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kAuth) +
                                 "\r\n" + multipartType() + "Content-Length: " +
                                 std::to_string(upload.size()) + "\r\n\r\n";
  Conn slowHeader(service_->port());
  Conn slowBody(service_->port());
  ASSERT_TRUE(slowBody.send(uploadHead));
  // Four seconds of one byte a second on each, while others are served in between.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(slowHeader.send(header.substr(i, 1)));
    ASSERT_TRUE(slowBody.send(upload.substr(i, 1)));
    for (int k = 0; k < 5; ++k) expectOthersServed();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(slowHeader.send(header.substr(4)));
  auto r = slowHeader.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, keepLog_);
  ASSERT_TRUE(slowBody.send(upload.substr(4)));
  auto u = slowBody.read();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 200) << u->body;
  EXPECT_TRUE(waitPersisted("trickle"));
  EXPECT_NE(e2e::readFile(work_ / "out" / "trickle.log").find("trickled\n"), std::string::npos);
  EXPECT_TRUE(waitTmpEmpty());
}

// ---- A service killed mid-build and started again --------------------------------

TEST_F(Faults, KilledMidBuildRestartsAndTheLeftOverFolderBlocksItsName) {
  TempDir work;
  ASSERT_TRUE(start(work.path())) << service_->stderrText();
  buildKeep();
  std::string flag = (scratch_.path() / "go").string();
  // Bounded, so that the orphaned script ends even if the test stops early.
  std::string script = "echo waiting\ni=0\nwhile [ ! -e " + shellQuote(flag) +
                       " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
  std::string data = archive("cut", script);
  auto r = upload("cut.tar.gz", data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_NE(waitForLog("cut", "waiting\n").find("waiting\n"), std::string::npos);

  service_->kill();
  ASSERT_TRUE(start(work.path())) << service_->stderrText();
  expectKeepIntact();
  auto log = service_->request("GET", "/log/cut");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 404);
  auto blocked = upload("cut.tar.gz", data);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 400);
  EXPECT_EQ(blocked->body, "Project already exists\n");

  std::ofstream(flag) << "";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove_all(work.path() / "cut");
  std::string rebuilt = buildToEnd("cut", script);
  EXPECT_NE(rebuilt.find("Build files archived and moved into /out/cut.tar.gz\n"), std::string::npos) << rebuilt;
  expectKeepIntact();
}

// ---- Running out of descriptors ----------------------------------------------

TEST_F(Faults, DescriptorExhaustionIsLoggedAndRecovers) {
  TempDir work;
  ASSERT_TRUE(start(work.path())) << service_->stderrText();
  const int open = openDescriptors(service_->pid());
  const rlimit low{static_cast<rlim_t>(open + 8), static_cast<rlim_t>(open + 8)};
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  {
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 40; ++i) {
      held.push_back(std::make_unique<Conn>(service_->port()));
      ASSERT_TRUE(held.back()->ok());
    }
    ASSERT_TRUE(service_->waitForStderr("http: Accept error: ")) << service_->stderrText();
    std::string err = service_->stderrText();
    EXPECT_NE(err.find("too many open files; retrying in 5ms\n"), std::string::npos) << err;
    EXPECT_TRUE(service_->waitForStderr("; retrying in 10ms\n")) << err;
    ASSERT_TRUE(service_->alive());
  }
  // Once the connections are gone, requests are served again.
  std::optional<Response> r;
  for (int i = 0; i < 100 && !(r && r->status == 200); ++i) {
    r = service_->request("GET", "/upload");
    if (!(r && r->status == 200)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(service_->alive());
}

}  // namespace
}  // namespace kil::faults
