// Update checks against an HTTPS update server on 127.0.0.1 (a test authority made at test
// time), with releases signed by a key the test made: the answers and manifests, the download
// and its bounds, what each outcome logs and shows, the pending update, and the installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_app.hpp"
#include "support/updates.hpp"
#include "updates/signature.hpp"
#include "updates/state.hpp"

namespace lumra::updates {
namespace {

using testing::FakeDialogs;
using testing::FakeRestart;
using testing::HttpsServer;
using testing::TestCa;
using testing::TestSigner;
using testing::UpdateReply;
using testing::UpdateRequest;

// The path as the updater fills it in for this platform and running version. Requests also carry
// "?build=23", yet routes are registered without the query.
const std::string kPath = "/api/updates/lumra-chat/linux/x86_64/0.17.0-build.23";
// It begins like a Debian archive, which is enough for the format check at installation; the rest
// is filler. At 3072 bytes it is longer than the points where the stalled replies stop (100 and
// 1000 bytes) and far below the 256 KiB bound.
const std::string kPackage =
    std::string("!<arch>\ndebian-binary   1702000000  0     0     100644  4         `\n2.0\n") +
    std::string(3000, 'p');

struct InstallCall {
  std::vector<std::string> argv;
  std::string content;  // of the file named last, read while the installer ran
  unsigned folder_mode = 0;
  unsigned file_mode = 0;
};

// The authority and the signer last for the whole suite, while each test has its own server and
// application. A test sets routes on `server_`, runs `check` for the bare outcome or `run` for the
// full routine with log and dialogs, and then inspects the fakes.
class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<TestCa>();
    signer_ = std::make_unique<TestSigner>();
  }
  static void TearDownTestSuite() {
    ca_.reset();
    signer_.reset();
  }

  void SetUp() override {
    server_ = std::make_unique<HttpsServer>(*ca_);
    ::setenv("LUMRA_UPDATES_URL", server_->origin().c_str(), 1);
    // Tests that need other limits or folders call `make_app` again, which replaces this
    // application but keeps the server.
    make_app({});
  }
  void TearDown() override {
    ::unsetenv("LUMRA_UPDATES_URL");
    ::unsetenv("SSL_CERT_FILE");
    // Releases the dialogs' answer callbacks before the members they may refer to are destroyed.
    if (dialogs_) dialogs_->clear();
  }

  // Fills in only what the caller left unset, so a test states just the setting it is about. A
  // later call replaces the application, updater, dialogs and restart counter, but keeps the
  // server and the list of recorded installations.
  void make_app(UpdaterTestOverrides overrides) {
    if (!overrides.pubkey) overrides.pubkey = signer_->pubkey_base64();
    // With `system_store_` set the field stays empty, so the updater has to fall back on the
    // system's certificate store.
    if (overrides.ca_file.empty() && !system_store_) overrides.ca_file = ca_->ca_file();
    // A silence of 1.5 seconds ends a transfer, so tests of stalled replies stay short. The bounds
    // are 256 KiB for a package and 64 KiB for a manifest.
    if (!overrides.download_limits)
      overrides.download_limits = TransferLimits{.stall_timeout = std::chrono::milliseconds(1500),
                                                 .total_timeout = std::chrono::seconds(20),
                                                 .body_limit = 256 * 1024};
    if (!overrides.check_limits)
      overrides.check_limits = TransferLimits{.stall_timeout = std::chrono::milliseconds(1500),
                                              .total_timeout = std::chrono::seconds(20),
                                              .body_limit = 64 * 1024};
    if (!overrides.run_installer)
      overrides.run_installer = [this](const std::vector<std::string>& argv) -> base::Result<void> {
        // The installer can run on another thread while the test reads the list, so both sides
        // take this mutex.
        std::lock_guard lock(install_mutex_);
        // The content has to be read now: the installation removes the file once the installer has
        // returned.
        InstallCall call{argv, testing::read_whole(argv.back()), 0, 0};
        struct stat st {};
        // The mask keeps the permission bits and drops the file type, so the result can be
        // compared with 0700 directly.
        if (::stat(std::filesystem::path(argv.back()).parent_path().c_str(), &st) == 0)
          call.folder_mode = st.st_mode & 0777;
        if (::stat(argv.back().c_str(), &st) == 0) call.file_mode = st.st_mode & 0777;
        installs_.push_back(call);
        // The call is recorded before the error is returned, so a failing installer still counts
        // as called. The member is read at call time, so a test may set it after `make_app`.
        if (!install_error_.empty()) return base::error(install_error_);
        return {};
      };
    if (dialogs_) dialogs_->clear();
    app_ = std::make_shared<testing::FakeAppHandle>();
    updates_ = std::make_shared<Updates>(std::move(overrides));
    dialogs_ = std::make_shared<FakeDialogs>();
    restart_ = std::make_shared<FakeRestart>();
    // Registered under the interface types, because that is how the update code looks them up;
    // `dialogs_` and `restart_` keep the concrete fakes for inspection.
    app_->manage<MessageDialogs>(dialogs_);
    app_->manage<AppRestart>(restart_);
    app_->manage(updates_);
  }

  std::string url(const std::string& path) const { return server_->origin() + path; }
  // Plain joining of strings without escaping: `platforms_json` must be a complete JSON value and
  // `version` must not contain quotes.
  std::string manifest(const std::string& version, const std::string& platforms_json) const {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":)" +
           platforms_json + "}";
  }
  std::string entry(const std::string& path, const std::string& signature) const {
    return R"({"url":")" + url(path) + R"(","signature":")" + signature + R"("})";
  }
  // The version is part of the signed text beside the package bytes. A signature made for 0.19.0
  // therefore fails for a 0.18.0 manifest even when the bytes are right.
  std::string signed_for(const std::string& version, const std::string& data = kPackage) const {
    return signer_->signature(data, "timestamp:1700000000\tfile:lumra-chat.deb\tversion:" + version);
  }
  // A multi-platform manifest for 0.18.0 whose deb entry points at /pkg.deb, served signed.
  void offer(const std::string& version = "0.18.0", const std::string& data = kPackage) {
    // The signature is made over the same `data` that /pkg.deb serves. Tests of bad downloads call
    // this first and then replace only the /pkg.deb route, leaving a valid manifest that points at
    // a bad body.
    server_->route(
        kPath, UpdateReply::json(manifest(
                   version, R"({"linux-x86_64-deb":)" + entry("/pkg.deb", signed_for(version, data)) + "}")));
    server_->route("/pkg.deb", UpdateReply::bytes(data));
  }

  // Runs the check on the application's own context and blocks the calling thread for the result,
  // so it must not be called from that context's thread. Unlike `run`, it shows no dialog and does
  // not stop at an update that is already pending.
  CheckOutcome check() {
    std::promise<CheckOutcome> done;
    auto result = done.get_future();
    boost::asio::co_spawn(app_->runtime().io(), check_and_download(app_),
                          [&done](std::exception_ptr e, CheckOutcome outcome) {
                            // An escaped exception becomes an ordinary outcome, "failed:
                            // exception", which then shows up in the text comparison instead of
                            // ending the process.
                            if (e) outcome = CheckFailed{"exception"};
                            done.set_value(std::move(outcome));
                          });
    return result.get();
  }
  // One run of the routine; what it wrote to standard error.
  std::string run(bool interactive) {
    ::testing::internal::CaptureStderr();
    std::promise<void> done;
    auto ended = done.get_future();
    boost::asio::co_spawn(app_->runtime().io(), run_update_check(app_, interactive),
                          [&done](std::exception_ptr) { done.set_value(); });
    // Capturing takes in the whole process's standard error, so the routine must have ended before
    // the text is collected. An exception from the routine is discarded and the call still
    // returns.
    ended.wait();
    return ::testing::internal::GetCapturedStderr();
  }
  // Flattens an outcome into one line, so tables can hold the expected result as text: "ready:
  // 0.18.0", "failed: ..." or "none".
  static std::string text_of(const CheckOutcome& outcome) {
    if (const auto* f = std::get_if<CheckFailed>(&outcome)) return "failed: " + f->text;
    if (const auto* r = std::get_if<UpdateReady>(&outcome)) return "ready: " + r->version;
    return "none";
  }
  std::optional<std::string> pending_version() {
    // Only the version is copied out. The pending update stays where it is, along with its file.
    return updates_->with_pending([](std::optional<PendingUpdate>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->descriptor.version;
    });
  }
  // Returns a copy made under the lock, so the caller can examine it while an installer is still
  // running.
  std::vector<InstallCall> installs() {
    std::lock_guard lock(install_mutex_);
    return installs_;
  }

  static inline std::unique_ptr<TestCa> ca_;
  static inline std::unique_ptr<TestSigner> signer_;
  std::unique_ptr<HttpsServer> server_;
  std::shared_ptr<testing::FakeAppHandle> app_;
  std::shared_ptr<Updates> updates_;
  std::shared_ptr<FakeDialogs> dialogs_;
  std::shared_ptr<FakeRestart> restart_;
  std::mutex install_mutex_;
  std::vector<InstallCall> installs_;
  std::string install_error_;
  bool system_store_ = false;  // no test authority of the suite's own: the system store decides
};

// Feeds one manifest answer after another to the check and compares the exact outcome. The cases
// that end in "ready" also download and verify the package, so they need a true signature; the
// others stop earlier.
TEST_F(UpdateCheckTest, AnswersAndManifests) {
  const std::string sig = signed_for("0.18.0");
  const std::string deb = entry("/pkg.deb", sig);
  // The expected text names the keys in the order they are tried, the installer-specific one
  // before the general one.
  const std::string fallback =
      "failed: None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the "
      "response "
      "`platforms` object";
  struct Case {
    const char* name;
    UpdateReply reply;
    std::string outcome;
  };
  UpdateReply html = UpdateReply::status_only(200);
  html.headers.emplace_back("Content-Type", "text/html");
  // The notes alone are 70 * 1024 = 71680 bytes, past the check's limit of 65536. The valid JSON
  // around them shows that the size is what fails, with the same text as an unreadable body.
  UpdateReply huge =
      UpdateReply::json(R"({"version":"0.18.0","notes":")" + std::string(70 * 1024, 'n') + R"("})");
  // Some cases fix an order of steps. A manifest for the running version without an entry for this
  // platform fails, so the platform is looked up before versions are compared. Keys are matched by
  // exact case. In the array form the members are known by position, the version first and the
  // platforms fourth. The name "v0.18.0" loses its leading v.
  const Case cases[] = {
      {"204", UpdateReply::status_only(204), "none"},
      {"404", UpdateReply::status_only(404), "failed: Could not fetch a valid release JSON from the remote"},
      {"500", UpdateReply::status_only(500), "failed: Could not fetch a valid release JSON from the remote"},
      {"html", html, "failed: error decoding response body for url (" + url(kPath) + "?build=23)"},
      {"over the size bound", huge,
       "failed: error decoding response body for url (" + url(kPath) + "?build=23)"},
      {"same version, single form",
       UpdateReply::json(R"({"version":"0.17.0-build.23","url":")" + url("/x") + R"(","signature":"s"})"),
       "none"},
      {"an older signed release",
       UpdateReply::json(
           manifest("0.16.2", R"({"linux-x86_64-deb":)" + entry("/pkg.deb", signed_for("0.16.2")) + "}")),
       "none"},
      {"same version, no entry for us",
       UpdateReply::json(manifest("0.17.0-build.23", R"({"windows-x86_64":)" + deb + "}")), fallback},
      {"other letter case", UpdateReply::json(manifest("0.18.0", R"({"Linux-x86_64":)" + deb + "}")),
       fallback},
      {"empty platforms", UpdateReply::json(manifest("0.18.0", "{}")), fallback},
      {"single form without url", UpdateReply::json(R"({"version":"0.18.0"})"),
       "failed: the `url` field was not set on the updater response"},
      {"single form without signature",
       UpdateReply::json(R"({"version":"0.18.0","url":")" + url("/x") + R"("})"),
       "failed: the `signature` field was not set on the updater response"},
      {"no version", UpdateReply::json(R"({"notes":"n","platforms":{}})"), "failed: missing field `version`"},
      {"version not a version", UpdateReply::json(R"({"version":"1.2","platforms":{}})"),
       "failed: invalid value for `version`: \"1.2\" is not a semantic version (major.minor.patch, an "
       "optional "
       "pre-release after \"-\" and build metadata after \"+\")"},
      {"version of the wrong type", UpdateReply::json(R"({"version":18,"platforms":{}})"),
       "failed: invalid type for `version`: integer, expected a semantic version"},
      {"notes of the wrong type", UpdateReply::json(R"({"version":"0.18.0","notes":[],"platforms":{}})"),
       "failed: invalid type for `notes`: array, expected a string"},
      {"bad date", UpdateReply::json(R"({"version":"0.18.0","pub_date":"yesterday","platforms":{}})"),
       "failed: invalid value for `pub_date`: \"yesterday\" is not a date in the form YYYY-MM-DD"},
      {"relative url", UpdateReply::json(R"({"version":"0.18.0","url":"/x.deb","signature":"s"})"),
       "failed: invalid value for `url`: relative URL without a base"},
      {"entry without signature",
       UpdateReply::json(manifest("0.18.0", R"({"linux-x86_64":{"url":")" + url("/x") + R"("}})")),
       "failed: missing field `signature`"},
      {"entry without url", UpdateReply::json(manifest("0.18.0", R"({"linux-x86_64":{"signature":"s"}})")),
       "failed: missing field `url`"},
      {"not a record", UpdateReply::json("\"0.18.0\""),
       "failed: invalid type for `the release`: string, expected a release record (an object)"},
      {"name in place of version",
       UpdateReply::json(R"({"name":"v0.18.0","platforms":{"linux-x86_64-deb":)" + deb + "}}"),
       "ready: 0.18.0"},
      {"array form", UpdateReply::json(R"(["0.18.0",null,null,{"linux-x86_64":)" + deb + "},null,null]"),
       "ready: 0.18.0"},
      {"extra members",
       UpdateReply::json(R"({"version":"0.18.0","x":1,"platforms":{"linux-x86_64-deb":)" + deb + "}}"),
       "ready: 0.18.0"},
  };
  server_->route("/pkg.deb", UpdateReply::bytes(kPackage));
  for (const Case& c : cases) {
    server_->route(kPath, c.reply);
    // Drops the previous case's download, so each case starts with nothing pending.
    updates_->with_pending([](std::optional<PendingUpdate>& p) { p.reset(); });
    EXPECT_EQ(text_of(check()), c.outcome) << c.name;
  }
}

TEST_F(UpdateCheckTest, RequestsCarryOnlyTheUpdaterHeaders) {
  offer();
  EXPECT_EQ(text_of(check()), "ready: 0.18.0");
  const std::vector<UpdateRequest> seen = server_->requests();
  // Exactly two: the manifest and then the package. The size is asserted because the lines below
  // index into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kPath + "?build=23");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), kUpdaterUserAgent);
  EXPECT_EQ(seen[1].target, "/pkg.deb");
  EXPECT_EQ(seen[1].headers.at("accept"), "application/octet-stream");
  for (const auto& r : seen) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // Compares the whole list of names, so one additional header, such as a cookie or an accepted
    // encoding, fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "host", "user-agent"})) << r.target;
  }
  // The file is read inside the callback because it exists only as long as the pending update that
  // owns it.
  const auto pending = updates_->with_pending(
      [](std::optional<PendingUpdate>& p) { return p ? testing::read_whole(p->package.path()) : std::string(); });
  EXPECT_EQ(pending, kPackage);
}

// Checks which entry is used when a manifest offers several addresses, by looking at the path of
// the download request.
TEST_F(UpdateCheckTest, PlatformChoice) {
  const std::string good = signed_for("0.18.0");
  // Signed over other bytes, for the entries that must be passed over. If one were chosen,
  // verification would fail as well as the path check.
  const std::string bad = signed_for("0.18.0", "other bytes");
  struct Case {
    const char* name;
    std::string manifest;
    std::string path;  // the download asked for
  };
  const Case cases[] = {
      {"both keys: the installer kind first",
       manifest("0.18.0", R"({"linux-x86_64":)" + entry("/generic.deb", bad) + R"(,"linux-x86_64-deb":)" +
                              entry("/pkg.deb", good) + "}"),
       "/pkg.deb"},
      {"the general key", manifest("0.18.0", R"({"linux-x86_64":)" + entry("/generic.deb", good) + "}"),
       "/generic.deb"},
      {"top-level url ignored in the multi-platform form",
       R"({"version":"0.18.0","url":")" + url("/top.deb") + R"(","signature":")" + bad +
           R"(","platforms":{"linux-x86_64":)" + entry("/generic.deb", good) + "}}",
       "/generic.deb"},
      {"single-platform form",
       R"({"version":"0.18.0","url":")" + url("/top.deb") + R"(","signature":")" + good + R"("})",
       "/top.deb"},
  };
  for (const char* path : {"/pkg.deb", "/generic.deb", "/top.deb"})
    server_->route(path, UpdateReply::bytes(kPackage));
  for (const Case& c : cases) {
    const std::size_t before = server_->request_count();
    server_->route(kPath, UpdateReply::json(c.manifest));
    EXPECT_EQ(text_of(check()), "ready: 0.18.0") << c.name;
    const auto seen = server_->requests();
    // One manifest and one download per case: the updater neither tries a second entry nor repeats
    // a request.
    ASSERT_EQ(seen.size(), before + 2) << c.name;
    EXPECT_EQ(seen.back().target, c.path) << c.name;
  }
}

// An update is already pending when each download fails, and it must survive: the stored update
// may be replaced only after a new package has arrived whole and verified.
TEST_F(UpdateCheckTest, DownloadFailuresLeavePendingAlone) {
  struct Case {
    const char* name;
    UpdateReply reply;
    std::string outcome;
  };
  UpdateReply stalled = UpdateReply::bytes(kPackage);
  // Sends 100 bytes and then goes silent, so the 1.5 second stall limit ends it. The endless body
  // below is ended by the 256 KiB bound instead.
  stalled.stall_after = 100;
  UpdateReply endless = UpdateReply::bytes("");
  endless.endless = true;
  UpdateReply slow_head = UpdateReply::bytes(kPackage);
  // Longer than the 1.5 second stall limit, so the request fails before the status line arrives.
  // The error then speaks of sending, not of the body.
  slow_head.delay = std::chrono::milliseconds(4000);
  std::string tampered = kPackage;
  // Flips a single bit and keeps the length, so only the signature can tell the difference.
  tampered[40] ^= 1;
  const Case cases[] = {
      {"404", UpdateReply::status_only(404), "failed: `Download request failed with status: 404 Not Found`"},
      {"599", UpdateReply::status_only(599),
       "failed: `Download request failed with status: 599 <unknown status code>`"},
      {"tampered package", UpdateReply::bytes(tampered), "failed: The signature verification failed"},
      {"redirect to http", UpdateReply::redirect("http://127.0.0.1:9/pkg.deb"),
       "failed: error following redirect for url (" + url("/pkg.deb") + ")"},
      {"redirect loop", UpdateReply::redirect(url("/pkg.deb")),
       "failed: error following redirect for url (" + url("/pkg.deb") + ")"},
      {"stalled body", stalled, "failed: request or response body error for url (" + url("/pkg.deb") + ")"},
      {"endless body", endless, "failed: request or response body error for url (" + url("/pkg.deb") + ")"},
      {"no head in time", slow_head, "failed: error sending request for url (" + url("/pkg.deb") + ")"},
  };
  updates_->with_pending([](std::optional<PendingUpdate>& p) {
    UpdateDescriptor release;
    release.version = "0.17.5";
    // A marker with a version but no downloaded file; the version is enough to see whether the
    // entry was touched.
    p = PendingUpdate{release, {}};
  });
  for (const Case& c : cases) {
    // Restores the valid manifest and its route first; the case's reply then takes the package's
    // place. In the other order the good package would be served.
    offer();
    server_->route("/pkg.deb", c.reply);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(check()), c.outcome) << c.name;
    // Ten seconds is half the total limit of twenty, so passing shows that the stall or size limit
    // ended the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(pending_version(), "0.17.5") << c.name;
  }
}

TEST_F(UpdateCheckTest, OnlyHttpsAndTrustedCertificates) {
  // A redirect to another https place is followed.
  offer();
  server_->route("/moved.deb", UpdateReply::bytes(kPackage));
  // The signature covers the bytes and not the address, so the manifest made for /pkg.deb still
  // verifies the copy from /moved.deb.
  server_->route("/pkg.deb", UpdateReply::redirect(url("/moved.deb"), 301));
  EXPECT_EQ(text_of(check()), "ready: 0.18.0");

  // An http endpoint fails before any request.
  const std::size_t before = server_->request_count();
  ::setenv("LUMRA_UPDATES_URL", ("http://127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
  EXPECT_EQ(text_of(check()), std::string("failed: ") + kInsecureEndpoint);
  EXPECT_EQ(server_->request_count(), before);
  ::setenv("LUMRA_UPDATES_URL", "", 1);
  // An empty value is used as given and is not treated as unset: the address is left without an
  // origin and fails as a relative URL.
  EXPECT_EQ(text_of(check()),
            "failed: bad update URL "
            "/api/updates/lumra-chat/{{target}}/{{arch}}/{{current_version}}?build=23: relative "
            "URL without a base");
  ::setenv("LUMRA_UPDATES_URL", server_->origin().c_str(), 1);

  // A download address over http is refused without a request.
  server_->route(kPath, UpdateReply::json(manifest("0.18.0", R"({"linux-x86_64":{"url":"http://127.0.0.1:)" +
                                                                 std::to_string(server_->port()) +
                                                                 R"(/pkg.deb","signature":"s"}})")));
  const std::size_t before_http = server_->request_count();
  EXPECT_EQ(text_of(check()), "failed: error sending request for url (http://127.0.0.1:" +
                                  std::to_string(server_->port()) + "/pkg.deb)");
  // The single additional request is the manifest's. The download was refused before anything was
  // sent.
  EXPECT_EQ(server_->request_count(), before_http + 1);

  // Without the test authority the server's certificate is not trusted.
  UpdaterTestOverrides untrusted;
  // A value that is not empty keeps `make_app` from filling in the suite's authority.
  untrusted.ca_file = "/nonexistent/ca.pem";
  make_app(std::move(untrusted));
  offer();
  EXPECT_EQ(text_of(check()), "failed: error sending request for url (" + url(kPath) + "?build=23)");
}

// One continuous sequence: dialogs add up in the fake, and later steps address them by index, so
// steps cannot be reordered or inserted without changing the numbers.
TEST_F(UpdateCheckTest, OutcomesLoggedAndShown) {
  const std::string up_to_date = "Lumra Chat 0.17.0-build.23 is the newest version.";
  const std::string prompt =
      "Lumra Chat 0.18.0 is ready. Restart now to finish updating. Or keep working and restart later.";

  // No dialog comes up while the flag is still set: a new check could start meanwhile.
  std::atomic<int> shown_while_checking{0};
  // Counts dialogs raised while the flag is set; the sum is examined at the very end, so this
  // covers each dialog of the test. It is atomic because the callback may run on the application's
  // thread.
  dialogs_->on_show = [this, &shown_while_checking](const MessageDialog&) {
    if (updates_->checking.load()) ++shown_while_checking;
  };

  // A failure: logged in both modes, shown when a person asked.
  server_->route(kPath, UpdateReply::status_only(500));
  EXPECT_EQ(run(false), "[updates] Could not fetch a valid release JSON from the remote\n");
  EXPECT_TRUE(dialogs_->shown().empty());
  EXPECT_EQ(run(true), "[updates] Could not fetch a valid release JSON from the remote\n");
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  auto shown = dialogs_->shown()[0].dialog;
  EXPECT_EQ(shown.title, "Update check failed");
  EXPECT_EQ(shown.kind, MessageKind::warning);
  EXPECT_FALSE(shown.buttons.has_value());
  // The log has the detail; the dialog says in a sentence what went wrong.
  EXPECT_EQ(
      shown.message,
      "The update server's answer was not a valid release, so nothing was downloaded. Try again later.");

  // No update: shown only when a person asked.
  server_->route(kPath, UpdateReply::status_only(204));
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(run(true), "");
  ASSERT_EQ(dialogs_->shown().size(), 2u);
  shown = dialogs_->shown()[1].dialog;
  EXPECT_EQ(shown.title, "You're up to date");
  EXPECT_EQ(shown.kind, MessageKind::information);
  EXPECT_EQ(shown.message, up_to_date);

  // A background check that downloads an update prompts.
  offer();
  EXPECT_EQ(run(false), "");
  ASSERT_EQ(dialogs_->shown().size(), 3u);
  shown = dialogs_->shown()[2].dialog;
  EXPECT_EQ(shown.title, "Update ready");
  EXPECT_EQ(shown.kind, MessageKind::information);
  // Asserted, not expected, since the next lines read through the optional.
  ASSERT_TRUE(shown.buttons.has_value());
  EXPECT_EQ(shown.buttons->first, "Restart Now");
  EXPECT_EQ(shown.buttons->second, "Later");
  EXPECT_EQ(shown.message, prompt);
  EXPECT_FALSE(updates_->checking.load());

  // Pending: no request; a background run shows nothing, an interactive one prompts again.
  const std::size_t requests = server_->request_count();
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(dialogs_->shown().size(), 3u);
  EXPECT_EQ(run(true), "");
  ASSERT_EQ(dialogs_->shown().size(), 4u);
  EXPECT_EQ(dialogs_->shown()[3].dialog.message, prompt);
  EXPECT_EQ(server_->request_count(), requests);

  // "Later" keeps the update pending; nothing is installed.
  dialogs_->shown()[2].answer(false);
  EXPECT_EQ(pending_version(), "0.18.0");
  EXPECT_TRUE(installs().empty());

  // Another run is checking: nothing at all, and the flag stays set.
  updates_->with_pending([](std::optional<PendingUpdate>& p) { p.reset(); });
  updates_->checking = true;
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(dialogs_->shown().size(), 4u);
  EXPECT_EQ(server_->request_count(), requests);
  // The flag belongs to whoever set it; a run that found it set must not clear it on its way out.
  EXPECT_TRUE(updates_->checking.load());
  EXPECT_EQ(shown_while_checking.load(), 0);
}

// Each way a check fails is told in its own sentence; the technical text is in the log only.
TEST_F(UpdateCheckTest, FailuresAreToldInPlainSentences) {
  const std::string unreachable =
      "Lumra Chat couldn't reach the update server. Check your connection and try again.";
  const std::string invalid =
      "The update server's answer was not a valid release, so nothing was downloaded. Try again later.";
  const std::string signature = "The downloaded update's signature did not match, so it was not installed.";
  std::string tampered = kPackage;
  tampered[40] ^= 1;
  struct Case {
    const char* name;
    // Prepares the routes when the case runs, not when the table is built, since the cases share
    // the same two paths and would overwrite each other.
    std::function<void()> serve;
    std::string told;
  };
  const std::vector<Case> cases{
      {"server error", [&] { server_->route(kPath, UpdateReply::status_only(503)); }, invalid},
      {"not JSON", [&] { server_->route(kPath, UpdateReply::json("{\"version\":")); }, invalid},
      {"no version", [&] { server_->route(kPath, UpdateReply::json(R"({"notes":"n","platforms":{}})")); },
       invalid},
      {"no entry for this platform",
       [&] { server_->route(kPath, UpdateReply::json(manifest("0.18.0", "{}"))); }, invalid},
      {"tampered package",
       [&] {
         offer();
         server_->route("/pkg.deb", UpdateReply::bytes(tampered));
       },
       signature},
      {"signed for another version",
       [&] {
         // The package is intact, but its signature names 0.19.0 while the manifest offers 0.18.0.
         // This keeps a genuine signature from being used for a different version.
         server_->route(
             kPath, UpdateReply::json(manifest("0.18.0", R"({"linux-x86_64-deb":)" +
                                                             entry("/pkg.deb", signed_for("0.19.0")) + "}")));
         server_->route("/pkg.deb", UpdateReply::bytes(kPackage));
       },
       signature},
      {"download missing",
       [&] {
         offer();
         server_->route("/pkg.deb", UpdateReply::status_only(404));
       },
       unreachable},
      {"download redirected to http",
       [&] {
         offer();
         server_->route("/pkg.deb", UpdateReply::redirect("http://127.0.0.1:9/pkg.deb"));
       },
       unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for more than the count: while a failure dialog is still held, the next failure shows
    // nothing, so without this only the first case would get a dialog.
    dialogs_->clear();
    c.serve();
    const std::string log = run(true);
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    const MessageDialog shown = dialogs_->shown()[0].dialog;
    EXPECT_EQ(shown.title, "Update check failed");
    EXPECT_EQ(shown.message, c.told);
    // The log line carries what the dialog leaves out.
    ASSERT_TRUE(log.starts_with("[updates] ")) << log;
    // The prefix "[updates] " is 10 characters long, so this takes the first 12 of the technical
    // text, for example "Could not fe", and requires that the dialog does not contain them.
    EXPECT_EQ(shown.message.find(log.substr(10, 12)), std::string::npos) << log;
  }

  // No server at all: the request cannot be sent.
  ::setenv("LUMRA_UPDATES_URL", "https://127.0.0.1:1", 1);
  dialogs_->clear();
  const std::string log = run(true);
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(dialogs_->shown()[0].dialog.message, unreachable);
  EXPECT_NE(log.find("error sending request for url (https://127.0.0.1:1/"), std::string::npos) << log;
}

// Many checks failing one after another while the first failure dialog is still open show
// that one dialog; once it is answered, or dropped unshown, the next failure shows again.
TEST_F(UpdateCheckTest, OneFailureDialogAtATime) {
  server_->route(kPath, UpdateReply::status_only(500));
  constexpr int kChecks = 50;
  std::atomic<int> ended{0};
  for (int i = 0; i < kChecks; ++i) {
    // The count goes up for a check that ended by an exception too, so the wait below does not
    // hang on it.
    boost::asio::co_spawn(app_->runtime().io(), run_update_check(app_, true),
                          [&ended](std::exception_ptr) { ++ended; });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended.load() < kChecks && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Must hold before the dialogs are counted; a check still running could add one afterwards.
  ASSERT_EQ(ended.load(), kChecks);
  // Some checks found another one running and ended at once; the rest failed in turn.
  EXPECT_GE(server_->request_count(), 1u);
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(dialogs_->shown()[0].dialog.title, "Update check failed");

  // Still open: a later failure shows nothing more.
  run(true);
  EXPECT_EQ(dialogs_->shown().size(), 1u);
  // Answered and closed (the callback is released): the next failure is shown.
  dialogs_->shown()[0].answer(true);
  dialogs_->clear();
  run(true);
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  // Dropped without an answer (a dialog that could not be shown): the flag goes with it.
  dialogs_->clear();
  run(true);
  EXPECT_EQ(dialogs_->shown().size(), 1u);
}

// Two prompts for the same pending update are both answered with a restart. The installation takes
// the update out of the store, so the second answer finds nothing to install.
TEST_F(UpdateCheckTest, RestartNowInstallsOnce) {
  offer();
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(run(true), "");  // the pending update prompts a second time
  ASSERT_EQ(dialogs_->shown().size(), 2u);
  dialogs_->shown()[0].answer(true);
  dialogs_->shown()[1].answer(true);
  // The installation goes on after `answer` has returned, so the test polls for the restart, for
  // at most 200 * 10 ms = 2 seconds.
  for (int i = 0; i < 200 && restart_->count.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Leaves time for a wrong second installation or restart to appear before the counts are
  // compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto calls = installs();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 4u);
  EXPECT_EQ(calls[0].argv[0], "pkexec");
  EXPECT_EQ(calls[0].argv[1], "dpkg");
  EXPECT_EQ(calls[0].argv[2], "-i");
  // The name contains a space. It arrives as a single argument because the command is a list and
  // does not pass through a shell.
  EXPECT_EQ(std::filesystem::path(calls[0].argv[3]).filename(), "Lumra Chat_0.18.0_amd64.deb");
  EXPECT_EQ(calls[0].content, kPackage);
  // Private modes for folder and file: while the administrator's password is asked for, other
  // users can neither read nor replace the package.
  EXPECT_EQ(calls[0].folder_mode, 0700u);
  EXPECT_EQ(calls[0].file_mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(calls[0].argv[3]));  // removed afterwards
  EXPECT_EQ(restart_->count.load(), 1);
  EXPECT_FALSE(pending_version().has_value());
  EXPECT_EQ(dialogs_->shown().size(), 2u);
}

// Runs the same check under different values of SSL_CERT_FILE. The server answers 204, so "none"
// means that the TLS handshake succeeded, and an untrusted certificate shows as a request that
// could not be sent.
TEST_F(UpdateCheckTest, TheSystemStoreMayBeNamedBySslCertFile) {
  // A development run trusts its loopback server's authority this way; https stays the rule.
  server_->route(kPath, UpdateReply::status_only(204));
  // Must be set before `make_app` runs, which would otherwise put the suite's authority in the
  // overrides and hide the variable's effect.
  system_store_ = true;
  struct Case {
    const char* name;
    // No value means that the variable is removed, which is a different case from the empty
    // string.
    std::optional<std::string> value;
    bool trusted;
  };
  const Case cases[] = {
      {"unset: the built-in store, which does not know the test authority", std::nullopt, false},
      {"the test authority's file", ca_->ca_file(), true},
      {"a relative path is not taken", "ca.pem", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("SSL_CERT_FILE", c.value->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    make_app({});
    const std::string outcome = text_of(check());
    if (c.trusted)
      EXPECT_EQ(outcome, "none") << c.name;
    else
      EXPECT_TRUE(outcome.starts_with("failed: error sending request for url")) << c.name << ": " << outcome;
  }
  // http stays refused whatever the store.
  ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  ::setenv("LUMRA_UPDATES_URL", "http://127.0.0.1:9", 1);
  make_app({});
  EXPECT_EQ(text_of(check()), std::string("failed: ") + kInsecureEndpoint);
}

// Each case downloads an update that verifies and then fails to install. The log gets the exact
// error, the dialog a plain sentence chosen from it, and the application neither restarts nor
// keeps the update pending.
TEST_F(UpdateCheckTest, FailedInstallations) {
  struct Case {
    const char* name;
    std::string package;
    std::string installer_error;
    std::string error;
    // Zero for the package of the wrong format: it is refused before the installer is called,
    // though its signature is valid.
    std::size_t installer_calls;
    std::string told;  // after "The update couldn't be installed. "
  };
  const std::string kept =
      "The system's package installer refused it. Lumra Chat keeps running the current version.";
  const std::string no_password =
      "Installing needs an administrator's password, and none was given. Nothing was changed.";
  // Statuses 126 and 127 from pkexec mean a dismissed dialog and a refused authorization, so they
  // share a sentence. Other statuses and signals count as the installer's refusal.
  const Case cases[] = {
      {"not a Debian package", "MZ\x90\x00 an executable of another system", "",
       "invalid updater binary format", 0,
       "The download is not a package for this system, so nothing was changed."},
      {"password dialog dismissed", kPackage, "pkexec exited with status 126",
       "pkexec exited with status 126", 1, no_password},
      {"password refused", kPackage, "pkexec exited with status 127", "pkexec exited with status 127", 1,
       no_password},
      {"refused by the package installer", kPackage, "pkexec exited with status 1",
       "pkexec exited with status 1", 1, kept},
      {"installer killed", kPackage, "pkexec ended by signal 9", "pkexec ended by signal 9", 1, kept},
      {"no pkexec on this system", kPackage, "pkexec: No such file or directory",
       "pkexec: No such file or directory", 1,
       "Lumra Chat couldn't start the system's package installer (pkexec)."},
      {"disk full", kPackage, "No space left on device", "No space left on device", 1,
       "Lumra Chat couldn't save it on this computer. Check that there is free disk space and try again."},
  };
  for (const Case& c : cases) {
    make_app({});
    install_error_ = c.installer_error;
    // Recorded calls add up over the cases, because `make_app` does not clear them, so the
    // difference is what counts.
    const std::size_t calls_before = installs().size();
    offer("0.18.0", c.package);
    EXPECT_EQ(run(false), "") << c.name;
    const std::size_t shown = dialogs_->shown().size();
    ASSERT_EQ(shown, 1u) << c.name;
    ::testing::internal::CaptureStderr();
    // Called directly instead of through the prompt's answer, so it has finished when it returns
    // and its log text can be collected on the next line.
    install_pending_update(app_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[updates] install failed: " + c.error + "\n")
        << c.name;
    ASSERT_EQ(dialogs_->shown().size(), 2u) << c.name;
    const auto failure = dialogs_->shown()[1].dialog;
    EXPECT_EQ(failure.title, "Update failed");
    EXPECT_EQ(failure.kind, MessageKind::warning);
    EXPECT_EQ(failure.message, "The update couldn't be installed. " + c.told) << c.name;
    // The technical detail stays in the log.
    EXPECT_EQ(failure.message.find(c.error), std::string::npos) << c.name;
    // A failed installation also uses up the update, so the next check downloads it again.
    EXPECT_FALSE(pending_version().has_value()) << c.name;
    EXPECT_EQ(installs().size() - calls_before, c.installer_calls) << c.name;
    EXPECT_EQ(restart_->count.load(), 0) << c.name;
    // Nothing pending any more: a second installation does nothing.
    install_pending_update(app_);
    EXPECT_EQ(dialogs_->shown().size(), 2u) << c.name;
  }
}

// Uses dpkg-deb for both ends: it builds the package, and later reads a field from the file that
// was downloaded, verified and handed to the installer.
TEST_F(UpdateCheckTest, ARealPackageArrivesIntact) {
  // A small Debian package made now; the stand-in installer asks dpkg-deb about the file that
  // the installation wrote.
  testing::ScratchDir dir;
  const auto root = dir.path() / "probe";
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share/doc/lumra-update-probe");
  testing::write_whole(root / "DEBIAN/control",
                       "Package: lumra-update-probe\nVersion: 0.18.0\nArchitecture: all\n"
                       "Maintainer: Test <test@lumra.example>\nDescription: probe\n");
  testing::write_whole(root / "usr/share/doc/lumra-update-probe/README", "probe\n");
  // The option records the files as owned by root, which lets an ordinary user build the package.
  testing::run_quietly(
      {"dpkg-deb", "--root-owner-group", "--build", root.string(), (dir.path() / "probe.deb").string()});
  const std::string package = testing::read_whole(dir.path() / "probe.deb");

  UpdaterTestOverrides overrides;
  std::string field_file = (dir.path() / "field").string();
  overrides.run_installer = [field_file](const std::vector<std::string>& argv) -> base::Result<void> {
    // The paths are passed as $1 and $2 and quoted in the script, because the package's file name
    // contains a space; the second "sh" only fills $0.
    testing::run_quietly(
        {"sh", "-c", "dpkg-deb --field \"$1\" Package > \"$2\"", "sh", argv.back(), field_file});
    return {};
  };
  make_app(std::move(overrides));
  offer("0.18.0", package);
  EXPECT_EQ(run(false), "");
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  dialogs_->shown()[0].answer(true);
  // Waits up to 500 * 10 ms = 5 seconds, since the answer's installation starts real processes.
  for (int i = 0; i < 500 && restart_->count.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(restart_->count.load(), 1);
  EXPECT_EQ(testing::read_whole(field_file), "lumra-update-probe\n");
}

// What is in a folder, by name (one level).
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a symbolic link is reported itself and not its target. A path that cannot be
// examined gives 0, which matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The download is written into its own private folder as it arrives; the pending update owns
// the file, and every road that drops it (failure, replacement, installation) removes it.
TEST_F(UpdateCheckTest, DownloadsLiveInTheirOwnPrivateFolder) {
  testing::ScratchDir downloads;
  UpdaterTestOverrides overrides;
  overrides.download_folder = downloads.path();
  make_app(std::move(overrides));

  offer("0.18.0");
  ASSERT_EQ(text_of(check()), "ready: 0.18.0");
  const std::filesystem::path first =
      updates_->with_pending([](std::optional<PendingUpdate>& p) { return p->package.path(); });
  // Two levels up: the given folder holds a private folder for the download, and that folder holds
  // the package.
  EXPECT_EQ(first.parent_path().parent_path(), downloads.path());
  EXPECT_EQ(first.filename(), "Lumra Chat_0.18.0_amd64.deb");
  EXPECT_TRUE(first.parent_path().filename().string().starts_with("Lumra Chat-0.18.0-update-"));
  EXPECT_EQ(mode_of(first.parent_path()), 0700u);
  EXPECT_EQ(mode_of(first), 0600u);
  EXPECT_EQ(testing::read_whole(first), kPackage);

  // A later download replaces the file with the pair.
  offer("0.19.0");
  ASSERT_EQ(text_of(check()), "ready: 0.19.0");
  // The whole private folder must go, not just the file in it; the next line finds the new
  // download's folder alone.
  EXPECT_FALSE(std::filesystem::exists(first.parent_path()));
  ASSERT_EQ(entries_of(downloads.path()).size(), 1u);

  // Installing: the installer is given the downloaded file itself, which is gone afterwards.
  install_pending_update(app_);
  const auto calls = installs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::filesystem::path(calls[0].argv.back()).parent_path().parent_path(), downloads.path());
  EXPECT_EQ(calls[0].content, kPackage);
  EXPECT_TRUE(entries_of(downloads.path()).empty());

  // Failed downloads leave nothing: bodies refused half-way, bodies that do not verify, answers
  // without a body.
  UpdateReply endless = UpdateReply::bytes("");
  endless.endless = true;
  UpdateReply stalled = UpdateReply::bytes(kPackage);
  stalled.stall_after = 1000;
  std::string tampered = kPackage;
  // Alters the last byte, so the whole body has been written to disk before verification can fail.
  tampered[kPackage.size() - 1] ^= 1;
  struct Case {
    const char* name;
    UpdateReply reply;
  };
  // Between them these fail while the body arrives, after it has arrived whole, and before there
  // is a body. "cut short" is a complete answer of 100 bytes, so the signature is what rejects it.
  const Case cases[] = {
      {"over the bound", endless},
      {"stalled", stalled},
      {"tampered", UpdateReply::bytes(tampered)},
      {"cut short", UpdateReply::bytes(kPackage.substr(0, 100))},
      {"404", UpdateReply::status_only(404)},
      {"redirect to http", UpdateReply::redirect("http://127.0.0.1:9/pkg.deb")},
  };
  for (const Case& c : cases) {
    offer();
    server_->route("/pkg.deb", c.reply);
    EXPECT_EQ(text_of(check()).rfind("failed: ", 0), 0u) << c.name;
    // Examined in each round, so a folder left behind is reported with the case that caused it.
    EXPECT_TRUE(entries_of(downloads.path()).empty()) << c.name;
    EXPECT_FALSE(pending_version().has_value()) << c.name;
  }
}

// The bytes are on disk while the body still arrives: a body that stops after 1000 bytes has
// put them in the file before the stall ends the download.
TEST_F(UpdateCheckTest, TheFileFillsAsTheBodyArrives) {
  testing::ScratchDir downloads;
  UpdaterTestOverrides overrides;
  overrides.download_folder = downloads.path();
  // The stall limit is twice the usual one, which leaves about three seconds in which the partial
  // file can be seen before it is removed.
  overrides.download_limits = TransferLimits{.stall_timeout = std::chrono::milliseconds(3000),
                                             .total_timeout = std::chrono::seconds(20),
                                             .body_limit = 256 * 1024};
  make_app(std::move(overrides));
  offer();
  UpdateReply stalled = UpdateReply::bytes(kPackage);
  stalled.stall_after = 1000;
  server_->route("/pkg.deb", stalled);
  // The check blocks until the download ends, so it runs on another thread while this one watches
  // the folder.
  std::future<CheckOutcome> outcome = std::async(std::launch::async, [this] { return check(); });
  std::uintmax_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stops when 1000 bytes are seen, after 10 seconds, or when the check has finished; its 10 ms
  // wait also sets the polling pace.
  while (seen < 1000 && std::chrono::steady_clock::now() < until &&
         outcome.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // The folder can appear or vanish between two looks, so errors go into `ec` instead of being
    // thrown.
    std::error_code ec;
    for (const auto& folder : std::filesystem::directory_iterator(downloads.path(), ec))
      for (const auto& file : std::filesystem::directory_iterator(folder.path(), ec))
        seen = std::max(seen, file.file_size(ec));
  }
  // Equality also rules out more: the package is 3072 bytes, but the server stops after 1000.
  EXPECT_EQ(seen, 1000u);
  EXPECT_EQ(text_of(outcome.get()), "failed: request or response body error for url (" + url("/pkg.deb") + ")");
  EXPECT_TRUE(entries_of(downloads.path()).empty());
}

// The process's peak resident memory in KiB, and a way to start measuring it afresh.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}
// On Linux, writing 5 to this file sets the recorded peak (VmHWM) back to the current resident
// size, so earlier tests do not count. It fails where the file cannot be opened.
bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Resident memory says nothing under the address sanitizer: it keeps freed blocks aside in its
// quarantine (256 MiB by default) instead of handing them back. The thread sanitizer's shadow
// memory grows with every block touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Asked in a nested condition, because a compiler without `__has_feature` could not parse its use
// in the same line as the test for it.
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// An endless body runs to the bound without the process growing with it.
TEST_F(UpdateCheckTest, AnEndlessDownloadKeepsMemoryFlat) {
  if (!kResidentMemoryIsMeaningful) GTEST_SKIP() << "resident memory is the sanitizer's quarantine in this build";
  // 160 MiB, five times the growth allowed below, so a download that gathered the body in memory
  // could not pass unnoticed.
  constexpr std::size_t kBound = 160u << 20;
  testing::ScratchDir downloads;
  UpdaterTestOverrides overrides;
  overrides.download_folder = downloads.path();
  // Time limits far above what the transfer needs, so that the size bound is what ends it.
  overrides.download_limits = TransferLimits{.stall_timeout = std::chrono::milliseconds(10'000),
                                             .total_timeout = std::chrono::seconds(200),
                                             .body_limit = kBound};
  make_app(std::move(overrides));
  offer();
  UpdateReply endless = UpdateReply::bytes("");
  endless.endless = true;
  server_->route("/pkg.deb", endless);
  // Reset after the set-up and just before the download, so that the peak belongs to the check.
  ASSERT_TRUE(reset_peak_memory());
  const long before = status_kib("VmRSS:");
  const std::string outcome = text_of(check());
  const long peak = status_kib("VmHWM:");
  std::printf("endless download to a %zu MiB bound: resident %ld KiB before, peak %ld KiB during\n",
              kBound >> 20, before, peak);
  EXPECT_EQ(outcome, "failed: request or response body error for url (" + url("/pkg.deb") + ")");
  // Also catches the -1 that means the field was not found, which would make the difference below
  // worthless.
  ASSERT_GT(before, 0);
  // Both values are in KiB, so the limit is 32 MiB.
  EXPECT_LT(peak - before, 32L * 1024);
  EXPECT_TRUE(entries_of(downloads.path()).empty());
}

// At start the download folder is made private and what an earlier run left in it goes; only
// folders of the downloads' own shape are touched.
TEST(UpdateDownloadFolder, StaleDownloadsAreRemovedAtStart) {
  testing::ScratchDir data;
  const auto folder = data.path() / "updates";
  // The shape that is removed is a folder whose name ends in "-update-" and six letters or digits.
  // This one and "x-update-Zz9y8X" match, while "x-update-short" has only five.
  std::filesystem::create_directories(folder / "Lumra Chat-0.18.0-update-a1B2c3");
  testing::write_whole(folder / "Lumra Chat-0.18.0-update-a1B2c3" / "Lumra Chat_0.18.0_amd64.deb", "partial");
  std::filesystem::create_directories(folder / "x-update-Zz9y8X");
  std::filesystem::create_directories(folder / "x-update-short");
  std::filesystem::create_directories(folder / "kept");
  // The name fits but it is a plain file, so it must stay.
  testing::write_whole(folder / "y-update-abcdef", "a file, not a download folder");
  std::filesystem::create_directories(data.path() / "elsewhere");
  testing::write_whole(data.path() / "elsewhere" / "f", "f");
  // The name fits here too, but it is a link. It must neither be removed nor followed: the file
  // behind it is checked below.
  std::filesystem::create_directory_symlink(data.path() / "elsewhere", folder / "l-update-123456");
  ::chmod(folder.c_str(), 0755);

  Updates updates;
  ASSERT_TRUE(updates.use_download_folder(folder).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"kept", "l-update-123456", "x-update-short",
                                                          "y-update-abcdef"}));
  EXPECT_TRUE(std::filesystem::exists(data.path() / "elsewhere" / "f"));
  EXPECT_EQ(updates.settings().download_folder, folder);

  // A folder that does not exist yet is made.
  Updates fresh;
  // Neither "new" nor "updates" exists, so the parents have to be created as well.
  ASSERT_TRUE(fresh.use_download_folder(data.path() / "new" / "updates").ok());
  EXPECT_EQ(mode_of(data.path() / "new" / "updates"), 0700u);
}

// Here `check` is called while an update is pending. The routine that `run` starts would stop at
// the pending one without asking the server, so the replacement can only be seen this way.
TEST_F(UpdateCheckTest, LaterDownloadReplacesThePendingOne) {
  offer("0.18.0");
  EXPECT_EQ(text_of(check()), "ready: 0.18.0");
  offer("0.19.0");
  EXPECT_EQ(text_of(check()), "ready: 0.19.0");
  EXPECT_EQ(pending_version(), "0.19.0");
}

}  // namespace
}  // namespace lumra::updates
