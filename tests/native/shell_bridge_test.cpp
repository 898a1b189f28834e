// The shell's bridge with real web pages (offscreen): who may call, how calls and answers travel
// (JSON, raw bytes with headers, bytes answers read once), answers from other threads, and
// events delivered as data.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/url.hpp"
#include "chat/state.hpp"
#include "context/context.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "shell/main_queue.hpp"
#include "shell/scheme.hpp"
#include "shell/shell.hpp"
#include "support/refusals.hpp"

namespace lumra::shell {
namespace {

using nlohmann::json;

// The scheme must be known before the first QApplication exists.
const bool scheme_registered = [] {
  register_app_scheme();
  return true;
}();

template <class F>
bool wait_until(F done, int timeout_ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Evaluates `expression` (may be a promise) in `page`; answers {"value": ...} or {"refusal": ...}.
json evaluate(QWebEnginePage* page, const std::string& expression) {
  static int counter = 0;
  const std::string key = "__result" + std::to_string(++counter);
  const std::string script =
      "window." + key + " = null; Promise.resolve().then(() => (" + expression + ")).then((v) => { window." +
      key +
      " = JSON.stringify({ value: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : "
      "(v === undefined ? null : v) }); }, (e) => { window." +
      key + " = JSON.stringify({ refusal: e }); }); 0";
  page->runJavaScript(QString::fromStdString(script));
  std::string out;
  bool asking = false;
  const bool finished = wait_until([&] {
    if (!out.empty()) return true;
    if (!asking) {
      asking = true;
      page->runJavaScript(QString::fromStdString("window." + key), [&](const QVariant& value) {
        asking = false;
        if (value.typeId() == QMetaType::QString) out = value.toString().toStdString();
      });
    }
    return false;
  });
  if (!finished) return json{{"timeout", expression}};
  return json::parse(out);
}

// A JSON answer larger than the channel carries inline: members of every kind, text beyond
// ASCII and characters that need escapes.
json large_json_answer() {
  json items = json::array();
  for (int i = 0; i < 3000; ++i) {
    items.push_back({{"n", i}, {"t", "é ✓ \"q\" \\ line\n"}, {"ok", i % 2 == 0}, {"none", nullptr}});
  }
  return {{"items", items}, {"pi", 3.25}};
}

// What the fake dispatcher saw, and how it answers. It stands in for invoke_dispatch under the
// real permission check, so it answers for real command names.
// A bytes answer of several MiB, each byte telling its place.
base::Bytes large_answer() {
  base::Bytes bytes((std::size_t{5} << 20) + 7);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return bytes;
}

struct Recorder {
  std::mutex mutex;
  std::vector<base::Invocation> seen;
  std::vector<std::thread> threads;

  bool dispatch(base::Invocation invocation) {
    std::lock_guard lock(mutex);
    const std::string name = invocation.name;
    auto reply = invocation.reply;
    seen.push_back(invocation);
    if (name == "show_window") {
      // Answered twice from another thread: only the first answer counts.
      threads.emplace_back([reply] {
        reply->resolve_json("{\"from\":\"worker\"}");
        reply->resolve_json("\"second\"");
        reply->reject("third");
      });
    } else if (name == "download") {
      const auto* args = std::get_if<nlohmann::json>(&invocation.payload);
      const std::string id = args != nullptr && args->contains("id") ? args->at("id").get<std::string>() : "";
      threads.emplace_back([reply, id] {
        if (id == "empty") return reply->resolve_bytes({});
        if (id == "large") return reply->resolve_bytes(large_answer());
        reply->resolve_bytes(base::Bytes{0, 1, 2, 250, 255});
      });
    } else if (name == "config") {
      // Dropped without an answer (the record keeps no reply): the call must still settle.
      seen.back().reply.reset();
    } else if (name == "api") {
      // Only the bootstrap is large: the page's own calls (its report of the dropped config
      // call, say) get a small answer, so they read no parked bytes of their own.
      const auto* args = std::get_if<nlohmann::json>(&invocation.payload);
      const bool bootstrap = args != nullptr && args->is_object() && args->contains("path") &&
                             args->at("path") == "bootstrap";
      threads.emplace_back([reply, bootstrap] {
        reply->resolve_json(bootstrap ? large_json_answer().dump() : std::string("null"));
      });
    } else if (name == "upload") {
      reply->resolve_json("null");
    } else if (name == "set_theme") {
      reply->reject("Refused with \"quotes\" and \\ backslashes.");
    } else {
      return false;  // as the dispatcher does for a name it does not know
    }
    return true;
  }

  // The calls named `name`; the page makes calls of its own while it starts, so tests pick
  // theirs out by name.
  std::vector<base::Invocation> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<base::Invocation> out;
    for (const auto& invocation : seen) {
      if (invocation.name == name) out.push_back(invocation);
    }
    return out;
  }

  ~Recorder() {
    for (auto& thread : threads) thread.join();
  }
};

class ShellBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(scheme_registered);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "shell_bridge_test";
    static char* argv[] = {name, nullptr};
    qt_ = new QApplication(argc, argv);
    MainQueue::attach(qt_);
  }

  void SetUp() override {
    app_ = std::make_shared<QtAppHandle>();
    app_->set_context(
        std::make_shared<const context::AppContext>(context::build_app_context(context::page_assets())));
    recorder_ = std::make_unique<Recorder>();
    shell_ = std::make_unique<Shell>(
        app_, [this](base::Invocation inv) { return recorder_->dispatch(std::move(inv)); }, false);
    shell_->create_main_window();
    ASSERT_TRUE(
        wait_until([&] { return evaluate(shell_->main_page(), "typeof lumraShell")["value"] == "object"; }));
  }

  void TearDown() override {
    recorder_.reset();
    shell_.reset();
    app_.reset();
  }

  // A page of the same profile with the shell object and a bridge of its own, at `url`.
  std::unique_ptr<QWebEnginePage> second_page(const QString& label, const QUrl& url,
                                              const QString& html = {}) {
    auto page = std::make_unique<QWebEnginePage>(shell_->profile());
    QWebEngineScript script;
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(shell_api_script_source());
    page->scripts().insert(script);
    shell_->attach_bridge(page.get(), label);
    bool loaded = false;
    QObject::connect(page.get(), &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    if (html.isEmpty())
      page->load(url);
    else
      page->setHtml(html, url);
    EXPECT_TRUE(wait_until([&] { return loaded; }));
    return page;
  }

  QWebEnginePage* main_page() { return shell_->main_page(); }

  static QApplication* qt_;
  std::shared_ptr<QtAppHandle> app_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Shell> shell_;
};

QApplication* ShellBridgeTest::qt_ = nullptr;

TEST_F(ShellBridgeTest, OnlyThePageOfWindowMainOnTheAppOriginMayCall) {
  struct Row {
    const char* what;
    QString label;
    QUrl url;
    QString html;
  };
  const std::vector<Row> rows = {
      {"a second page on lumra://app labelled main", "main", QUrl("lumra://app/index.html"), {}},
      {"a page of another window", "signin", QUrl("lumra://app/index.html"), {}},
      {"a page of another origin", "main", QUrl("http://127.0.0.1:9/"), "<!doctype html><title>x</title>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto page = second_page(row.label, row.url, row.html);
    ASSERT_EQ(evaluate(page.get(), "typeof lumraShell")["value"], "object");
    EXPECT_EQ(evaluate(page.get(), "lumraShell.invoke('upload', new Uint8Array([1]))"),
              (json{{"refusal", not_allowed_text("upload")}}));
    EXPECT_EQ(evaluate(page.get(), "lumraShell.invoke('nope', {})"),
              (json{{"refusal", not_allowed_text("nope")}}));
  }
  EXPECT_TRUE(recorder_->named("upload").empty()) << "no refused call reached the dispatcher";
  EXPECT_TRUE(recorder_->named("nope").empty()) << "no refused call reached the dispatcher";
}

TEST_F(ShellBridgeTest, JsonArgumentsAndRawBytesWithHeadersReachTheDispatcherAsSent) {
  EXPECT_EQ(evaluate(main_page(),
                     "lumraShell.invoke('upload', new Uint8Array([0, 7, 255, 128]).subarray(1, 4), "
                     "{ headers: { 'X-Channel': 42, 'x-Other': 'a b' } })"),
            (json{{"value", nullptr}}));
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('set_theme', { choice: 'dark', n: [1, 2.5, 'é'] })"),
            (json{{"refusal", "Refused with \"quotes\" and \\ backslashes."}}));
  const auto uploads = recorder_->named("upload");
  ASSERT_EQ(uploads.size(), 1u);
  const base::Invocation& upload = uploads[0];
  EXPECT_EQ(upload.name, "upload");
  ASSERT_TRUE(std::holds_alternative<base::Bytes>(upload.payload));
  EXPECT_EQ(std::get<base::Bytes>(upload.payload), (base::Bytes{7, 255, 128}));
  EXPECT_EQ(upload.headers, (std::map<std::string, std::string>{{"x-channel", "42"}, {"x-other", "a b"}}));
  EXPECT_EQ(upload.app.get(), app_.get());
  // The page sends its own theme choice at load; ours is the one with the extra member.
  const json sent = json::parse(R"({"choice":"dark","n":[1,2.5,"é"]})");
  int matching = 0;
  for (const auto& theme : recorder_->named("set_theme")) {
    if (std::holds_alternative<json>(theme.payload) && std::get<json>(theme.payload) == sent) ++matching;
  }
  EXPECT_EQ(matching, 1);
}

// Page script can reach the channel's transport without the shell object, so a call's body
// can be any text. Bodies nested past the reader's depth bound are refused with a sentence
// before anything walks them; the bound itself still passes.
TEST_F(ShellBridgeTest, BodiesNestedTooDeeplyAreRefusedWithASentence) {
  const auto nested = [](int depth) {
    return "JSON.parse('{\"a\":' + '['.repeat(" + std::to_string(depth - 1) + ") + ']'.repeat(" +
           std::to_string(depth - 1) + ") + '}')";
  };
  const json reached = {{"refusal", "Refused with \"quotes\" and \\ backslashes."}};
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('set_theme', " + nested(127) + ")"), reached);
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('set_theme', " + nested(128) + ")"),
            (json{{"refusal", bad_body_text("set_theme")}}));

  // 100,000 levels straight through the transport, as a hostile script would send them.
  const std::string raw_call = R"JS(new Promise((resolve) => {
    const t = qt.webChannelTransport;
    const previous = t.onmessage;
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    t.onmessage = (m) => {
      const msg = typeof m.data === 'string' ? JSON.parse(m.data) : m.data;
      if (msg.id === 'probe-init') {
        const invoke = msg.data.bridge.methods.find((x) => x[0] === 'invoke')[1];
        t.send(JSON.stringify({ type: 6, object: 'bridge', method: invoke, id: 'probe-call',
                                args: ['deep-1', 'set_theme', 'json', deep, '{}'] }));
        return;
      }
      if (msg.type === 1 && msg.object === 'bridge' && Array.isArray(msg.args) && msg.args[0] === 'deep-1') {
        t.onmessage = previous;
        resolve(msg.args.slice(1));
        return;
      }
      if (msg.id !== 'probe-call') previous(m);
    };
    t.send(JSON.stringify({ type: 3, id: 'probe-init' }));
  }))JS";
  const json answer = evaluate(main_page(), raw_call);
  ASSERT_TRUE(answer.contains("value")) << answer.dump();
  EXPECT_EQ(answer["value"], (json{"reject", json(bad_body_text("set_theme")).dump()}));
  // The page and its bridge still work afterwards.
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('upload', new Uint8Array([1]))"), (json{{"value", nullptr}}));
  std::size_t reached_count = 0;
  for (const auto& theme : recorder_->named("set_theme")) {
    if (std::holds_alternative<json>(theme.payload) && std::get<json>(theme.payload).contains("a")) ++reached_count;
  }
  EXPECT_EQ(reached_count, 1u) << "only the call within the bound reached the dispatcher";
}

// A body larger than one piece goes ahead in base64 pieces and reaches the dispatcher as one
// buffer, every byte in place (the length is chosen so that the last piece is partial).
TEST_F(ShellBridgeTest, ALargeRawBodyArrivesWholeAfterTravellingInPieces) {
  const std::size_t size = 7 * 1024 * 1024 + 5;
  EXPECT_EQ(evaluate(main_page(), "(() => { const b = new Uint8Array(" + std::to_string(size) +
                                      "); for (let i = 0; i < b.length; i++) b[i] = (i * 7 + (i >> 16)) & 255; "
                                      "return lumraShell.invoke('upload', b.subarray(0), { headers: { 'x-channel': 9 } }); })()"),
            (json{{"value", nullptr}}));
  const auto uploads = recorder_->named("upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<base::Bytes>(uploads[0].payload));
  const auto& body = std::get<base::Bytes>(uploads[0].payload);
  ASSERT_EQ(body.size(), size);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (body[i] != static_cast<std::uint8_t>((i * 7 + (i >> 16)) & 255)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(uploads[0].headers, (std::map<std::string, std::string>{{"x-channel", "9"}}));
}

// Bodies sent at once each go ahead in pieces of their own; one more than the bridge holds open
// is refused at its first piece, and only that call is refused, with the sentence for its body.
TEST_F(ShellBridgeTest, BodiesSentAtOnceArriveWholeAndOneTooManyIsRefused) {
  const std::size_t size = 200 * 1024 + 1;
  const std::size_t count = Bridge::kMaxChunkedCalls + 1;
  const json answer = evaluate(
      main_page(), "Promise.all(Array.from({ length: " + std::to_string(count) +
                       " }, (_, n) => { const b = new Uint8Array(" + std::to_string(size) +
                       "); for (let i = 0; i < b.length; i++) b[i] = (i + n * 31) & 255; "
                       "return lumraShell.invoke('upload', b, { headers: { 'x-channel': String(n) } })"
                       ".then(() => 'taken', (reason) => reason); }))");
  json expected = json::array();
  for (std::size_t n = 0; n + 1 < count; ++n) expected.push_back("taken");
  expected.push_back(bad_body_text("upload"));
  EXPECT_EQ(answer, (json{{"value", expected}}));
  const auto uploads = recorder_->named("upload");
  ASSERT_EQ(uploads.size(), count - 1);
  for (const auto& upload : uploads) {
    const auto& body = std::get<base::Bytes>(upload.payload);
    const std::size_t n = std::stoul(upload.headers.at("x-channel"));
    ASSERT_EQ(body.size(), size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (body[i] != static_cast<std::uint8_t>((i + n * 31) & 255)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "body " << n;
  }
  // The bridge holds nothing of them afterwards: as many bodies as it holds open go through again.
  const json again =
      evaluate(main_page(), "Promise.all(Array.from({ length: " + std::to_string(count - 1) +
                                " }, () => lumraShell.invoke('upload', new Uint8Array(" +
                                std::to_string(size) + ")).then(() => 'taken', (reason) => reason)))");
  EXPECT_EQ(again, (json{{"value", json(std::vector<std::string>(count - 1, "taken"))}}));
}

// Pieces straight through the transport, as a hostile script would send them: a body reaches
// the dispatcher only when its pieces are valid base64, add up to the announced length and the
// call names that length; a piece that would overrun is refused before it is decoded, and a
// page cannot hold more than a few bodies open at once.
TEST_F(ShellBridgeTest, PiecesOfABodyAreCheckedBeforeTheirCallReachesTheDispatcher) {
  // Runs `steps` in order: ["put", id, total, base64] answers put_bytes' result, ["call", id,
  // length] answers the call's outcome ("reject" or "json").
  const auto run = [&](const json& steps) {
    const std::string script = R"JS(new Promise((resolve) => {
      const steps = )JS" + steps.dump() + R"JS(;
      const t = qt.webChannelTransport;
      const previous = t.onmessage;
      const out = [];
      let methods = null;
      let at = 0;
      const next = () => {
        if (at === steps.length) { t.onmessage = previous; resolve(out); return; }
        const [what, id, a, b] = steps[at++];
        if (what === 'put') {
          t.send(JSON.stringify({ type: 6, object: 'bridge', method: methods.put_bytes, id: 'probe-' + at, args: [id, a, b] }));
        } else {
          t.send(JSON.stringify({ type: 6, object: 'bridge', method: methods.invoke, id: 'probe-' + at,
                                  args: [id, 'upload', 'chunks', String(a), '{}'] }));
        }
      };
      t.onmessage = (m) => {
        const msg = typeof m.data === 'string' ? JSON.parse(m.data) : m.data;
        if (msg.id === 'probe-init') {
          methods = Object.fromEntries(msg.data.bridge.methods.map(([name, index]) => [name, index]));
          next();
          return;
        }
        const step = steps[at - 1];
        if (step && step[0] === 'put' && msg.type === 10 && msg.id === 'probe-' + at) { out.push(msg.data); next(); return; }
        if (step && step[0] === 'call' && msg.type === 1 && msg.object === 'bridge' && Array.isArray(msg.args) &&
            msg.args[0] === step[1]) {
          out.push(msg.args[1]);
          next();
          return;
        }
        if (typeof msg.id !== 'string' || !msg.id.startsWith('probe-')) previous(m);
      };
      t.send(JSON.stringify({ type: 3, id: 'probe-init' }));
    }))JS";
    const json answer = evaluate(main_page(), script);
    return answer.contains("value") ? answer["value"] : answer;
  };
  const struct {
    std::string label;
    json steps;
    json outcomes;
    std::size_t reached;  // uploads the dispatcher saw
  } cases[] = {
      {"two pieces, then the call", {{"put", "p1", 6, "AAEC"}, {"put", "p1", 6, "AwQF"}, {"call", "p1", 6}},
       {true, true, "json"}, 1},
      {"a piece past the announced length", {{"put", "p2", 3, "AAECAwQF"}, {"call", "p2", 3}}, {false, "reject"}, 0},
      {"pieces short of it", {{"put", "p3", 6, "AAEC"}, {"call", "p3", 6}}, {true, "reject"}, 0},
      {"a call naming another length", {{"put", "p4", 3, "AAEC"}, {"call", "p4", 4}}, {true, "reject"}, 0},
      {"a piece that is not base64", {{"put", "p5", 6, "A!EC"}, {"put", "p5", 6, "AwQF"}, {"call", "p5", 6}},
       {false, false, "reject"}, 0},
      {"a call with no pieces", {{"call", "p6", 0}}, {"reject"}, 0},
      {"a body past any command's", {{"put", "p7", 3e9, "AAEC"}, {"call", "p7", 3}}, {false, "reject"}, 0},
      {"the body of a refused call is gone", {{"put", "p2", 3, "AAEC"}, {"call", "p2", 3}}, {true, "json"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = recorder_->named("upload").size();
    EXPECT_EQ(run(c.steps), c.outcomes);
    EXPECT_EQ(recorder_->named("upload").size() - before, c.reached);
  }
  const auto uploads = recorder_->named("upload");
  ASSERT_GE(uploads.size(), 2u);
  EXPECT_EQ(std::get<base::Bytes>(uploads[uploads.size() - 2].payload), (base::Bytes{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(std::get<base::Bytes>(uploads.back().payload), (base::Bytes{0, 1, 2}));

  // Bodies left open without their call: a few at most, the next one refused until one ends.
  json open = json::array();
  for (std::size_t i = 0; i < Bridge::kMaxChunkedCalls; ++i) open.push_back({"put", "o" + std::to_string(i), 6, "AAEC"});
  open.push_back({"put", "one-too-many", 3, "AAEC"});
  open.push_back({"call", "o0", 3});
  open.push_back({"put", "after", 3, "AAEC"});
  json expected(Bridge::kMaxChunkedCalls, true);
  expected.push_back(false);
  expected.push_back("reject");
  expected.push_back(true);
  EXPECT_EQ(run(open), expected);
}

TEST_F(ShellBridgeTest, AnswersFromAnyThreadSettleEachCallOnce) {
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('show_window', {})"),
            (json{{"value", {{"from", "worker"}}}}));
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('config', {})"),
            (json{{"refusal", unanswered_text("config")}}));
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('link_preview', { url: 'x' })"),
            (json{{"refusal", not_found_text("link_preview")}}));
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('not_a_command', {})"),
            (json{{"refusal", not_found_text("not_a_command")}}));
}

TEST_F(ShellBridgeTest, BytesAnswersArriveAsBuffersAndTheirTokenServesOnce) {
  EXPECT_EQ(evaluate(main_page(), "lumraShell.invoke('download', { id: 'f1' })"),
            (json{{"value", {0, 1, 2, 250, 255}}}));
  EXPECT_EQ(shell_->scheme_handler().parked_count(), 0u) << "the bytes were taken by their one read";

  const QString token = shell_->scheme_handler().park_bytes(base::Bytes{'a', 'b', 'c'});
  const std::string read =
      "new Promise((resolve) => { const x = new XMLHttpRequest(); x.open('GET', "
      "'lumra://app/.shell/bytes/" +
      token.toStdString() +
      "'); x.onload = () => resolve(x.responseText); x.onerror = () => resolve('failed'); x.send(); })";
  EXPECT_EQ(evaluate(main_page(), read), (json{{"value", "abc"}}));
  EXPECT_EQ(evaluate(main_page(), read), (json{{"value", "failed"}}));
}

// A call's answer, with the number of parked answers the page read for it.
std::string with_reads(const std::string& call) {
  return "(() => { let reads = 0; const open = XMLHttpRequest.prototype.open;"
         " XMLHttpRequest.prototype.open = function (method, url) {"
         " if (String(url).startsWith('lumra://app/.shell/bytes/')) reads += 1;"
         " return open.apply(this, arguments); };"
         " return " +
         call +
         ".then((answer) => { XMLHttpRequest.prototype.open = open; return { answer, reads }; }); })()";
}

// A call's answer while no parked answer can be read: an answer that needs its bytes read fails.
// (Counting reads instead would also count those of other calls still in flight on the page.)
std::string without_reads(const std::string& call) {
  return "(() => { const open = XMLHttpRequest.prototype.open;"
         " XMLHttpRequest.prototype.open = function (method, url) {"
         " if (String(url).startsWith('lumra://app/.shell/bytes/')) throw new Error('no reads now');"
         " return open.apply(this, arguments); };"
         " const done = (value) => { XMLHttpRequest.prototype.open = open; return value; };"
         " return " +
         call +
         ".then(done, (error) => done({ failed: String(error) })); })()";
}

TEST_F(ShellBridgeTest, ALargeJsonAnswerIsReadOnceAsTextAndParsedInThePage) {
  ASSERT_GE(large_json_answer().dump().size(), Bridge::kJsonByBytes);
  const std::string call = "lumraShell.invoke('api', { method: 'GET', path: 'bootstrap' })";
  EXPECT_EQ(evaluate(main_page(), with_reads(call)),
            (json{{"value", {{"answer", large_json_answer()}, {"reads", 1}}}}));
  EXPECT_EQ(shell_->scheme_handler().parked_count(), 0u) << "the text was taken by its one read";
  // A small answer comes inside the channel's message: no read is needed.
  EXPECT_EQ(evaluate(main_page(), without_reads("lumraShell.invoke('show_window', {})")),
            (json{{"value", {{"from", "worker"}}}}));
}

// The answer's bytes as the page holds them: their length, and a sum that notices any byte
// lost, doubled or out of place.
constexpr char kBytesSummary[] = R"((buffer) => {
  const bytes = new Uint8Array(buffer);
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) sum = (sum * 31 + bytes[i] + i) % 1000000007;
  return { type: Object.prototype.toString.call(buffer), length: bytes.length, sum };
})";

TEST_F(ShellBridgeTest, LargeAndEmptyBytesAnswersArriveWhole) {
  const base::Bytes large = large_answer();
  long long sum = 0;
  for (std::size_t i = 0; i < large.size(); ++i)
    sum = (sum * 31 + large[i] + static_cast<long long>(i)) % 1000000007;
  const struct {
    const char* id;
    std::size_t length;
    long long sum;
  } cases[] = {{"large", large.size(), sum}, {"empty", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string call =
        std::string("lumraShell.invoke('download', { id: '") + c.id + "' }).then(" + kBytesSummary + ")";
    EXPECT_EQ(evaluate(main_page(), call),
              (json{{"value", {{"type", "[object ArrayBuffer]"}, {"length", c.length}, {"sum", c.sum}}}}));
  }
  EXPECT_EQ(shell_->scheme_handler().parked_count(), 0u);
}

TEST_F(ShellBridgeTest, EventsReachListenersAsDataInOrder) {
  ASSERT_EQ(evaluate(main_page(),
                     "lumraShell.listen('menu', (e) => (window.seen = window.seen || []).push(e))"
                     ".then((stop) => { window.stopMenu = stop; return typeof stop; })"),
            (json{{"value", "function"}}));
  const std::string tricky = "\"</script><script>window.ran = 1</script>'); window.ran = 2; ('\"";
  std::thread worker([&] {
    app_->emit("menu", tricky);
    app_->emit("other", "\"ignored\"");
    app_->emit("menu", R"({"state":"open","n":[1,2]})");
  });
  worker.join();
  ASSERT_TRUE(wait_until([&] { return evaluate(main_page(), "(window.seen || []).length")["value"] == 2; }));
  const json seen = evaluate(main_page(), "window.seen.map((e) => [e.event, e.payload])")["value"];
  EXPECT_EQ(seen, json::parse(R"([["menu", "</script><script>window.ran = 1</script>'); window.ran = 2; ('"],
                                  ["menu", {"state": "open", "n": [1, 2]}]])"));
  EXPECT_EQ(evaluate(main_page(), "typeof window.ran")["value"], "undefined");

  // After stop() the listener hears nothing more.
  evaluate(main_page(), "window.stopMenu()");
  app_->emit("menu", "\"late\"");
  app_->emit("menu", "\"later\"");
  QElapsedTimer pause;
  pause.start();
  wait_until([&] { return pause.elapsed() > 300; });
  EXPECT_EQ(evaluate(main_page(), "window.seen.length")["value"], 2);
}

// The socket's frames go to the page in numbered batches, and the page's bridge acknowledges
// each once its listeners had its frames, a listener that throws included; the socket reads on
// only while few batches wait for that. A reloaded page waits for none of the old page's
// batches, and an acknowledgement that is not a batch's number changes nothing.
TEST_F(ShellBridgeTest, ChatBatchesAreAcknowledgedByThePagesBridgeAndAReloadStartsFresh) {
  auto chat = std::make_shared<chat::ChatState>(*base::parse_url("https://app.lumra.example/"),
                                                std::filesystem::temp_directory_path(), std::nullopt);
  app_->manage(chat);
  auto& flow = chat->page_flow;
  const auto batch = [&](const std::vector<std::string>& texts) {
    const std::uint64_t number = flow.send(64);
    app_->emit("chat", json{{"frames", texts}, {"batch", number}}.dump());
    return number;
  };
  // The page's own scripts load after the shell's object is in place.
  ASSERT_TRUE(
      wait_until([&] { return evaluate(main_page(), "typeof LumraBridge")["value"] == "object"; }));
  ASSERT_EQ(evaluate(main_page(),
                     "LumraBridge.listen('chat', (text) => { (window.heard = window.heard || []).push(text);"
                     " if (text === 'throw') throw new Error('listener failed'); }).then(() => true)"),
            (json{{"value", true}}));
  batch({"a", "b"});
  batch({"throw"});
  batch({"c"});
  ASSERT_TRUE(wait_until([&] { return flow.batches_in_flight() == 0; }));
  EXPECT_EQ(evaluate(main_page(), "window.heard")["value"], json::parse(R"(["a", "b", "throw", "c"])"));

  // Not a batch's number: nothing is acknowledged.
  flow.send(64);  // a batch this page never sees
  for (const double hostile : {-1.0, 0.5, std::nan(""), 1e300}) shell_->main_bridge()->taken(hostile);
  EXPECT_EQ(flow.batches_in_flight(), 1u);

  // A reload: the new page's bridge starts fresh as soon as its channel is up.
  bool loaded = false;
  QObject guard;
  QObject::connect(main_page(), &QWebEnginePage::loadFinished, &guard, [&](bool) { loaded = true; });
  main_page()->triggerAction(QWebEnginePage::Reload);
  ASSERT_TRUE(wait_until([&] { return loaded && flow.batches_in_flight() == 0; }));
}

TEST(ShellScheme, TheSecurityPolicyGoesFirstIntoTheHead) {
  struct Row {
    const char* html;
    const char* expected;
  };
  const std::string meta =
      R"(<meta http-equiv="Content-Security-Policy" content="a 'self' &quot;b&quot; &lt;&amp;&gt;">)";
  const std::vector<Row> rows = {
      {"<html><head><title>t</title></head></html>", "<html><head>@<title>t</title></head></html>"},
      {"<HTML><HEAD lang=en><meta charset=utf-8></HEAD>", "<HTML><HEAD lang=en>@<meta charset=utf-8></HEAD>"},
      {"<html><header></header><head></head>", "<html><header></header><head>@</head>"},
      {"<p>no head</p>", "@<p>no head</p>"},
  };
  for (const Row& row : rows) {
    std::string expected = row.expected;
    expected.replace(expected.find('@'), 1, meta);
    EXPECT_EQ(with_csp_meta(row.html, "a 'self' \"b\" <&>"), expected) << row.html;
  }
}

TEST(ShellScheme, OnlyTheAppOriginCounts) {
  struct Row {
    const char* url;
    bool app;
  };
  const std::vector<Row> rows = {
      {"lumra://app/index.html", true},
      {"lumra://app/", true},
      {"lumra://APP/index.html", true},
      {"lumra://app.evil/index.html", false},
      {"lumra://other/index.html", false},
      {"lumra://user@app/index.html", false},
      {"lumra://app:8080/index.html", false},
      {"http://app/index.html", false},
      {"https://127.0.0.1/index.html", false},
      {"about:blank", false},
      {"data:text/html,x", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_app_url(QUrl(row.url)), row.app) << row.url;
}

// The page recognises the shell's refusals from the same list: every text the bridge refuses
// with is in it, and every bridge entry of it is one the bridge gives.
TEST(ShellRefusals, TheBridgeRefusesOnlyWithListedTexts) {
  std::set<std::string> seen;
  for (const std::string command : {"x", "no_such_thing", "with \"quotes\" and spaces", ""}) {
    for (const std::string& text :
         {not_allowed_text(command), not_found_text(command), unanswered_text(command), bad_body_text(command)}) {
      const std::string listed = lumra::testing::listed_refusal_for(text);
      EXPECT_NE(listed, "") << "not in the shell's refusal list: " << text;
      seen.insert(listed);
    }
  }
  for (const auto& entry : lumra::testing::listed_refusals()) {
    if (entry.from == "bridge") {
      EXPECT_TRUE(seen.count(entry.text)) << "listed but not given: " << entry.text;
    }
  }
}

}  // namespace
}  // namespace lumra::shell
