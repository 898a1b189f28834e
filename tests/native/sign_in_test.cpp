// The sign-in window's rules: link_start's checks and address, and the completion watch that
// turns the window's addresses and its destruction into exactly one `link` event per attempt.
#include "chat/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat/dispatch.hpp"
#include "chat/server_address.hpp"
#include "chat/state.hpp"
#include "support/fake_app.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::chat {
namespace {

using testing::Answer;
using testing::FakeAppHandle;
using testing::RecordingReply;

// Challenges are accepted at exactly this length: the tests below see 42 and 44 characters
// refused.
const std::string kChallenge(43, 'c');
// Twenty-nine characters, inside the accepted range of 16 to 128, mixing both letter cases,
// digits, a hyphen and an underscore.
const std::string kState = "state-0123456789_abcdefABCDEF";
// A vault key is either empty or 122 characters long; 121 and 123 are refused below.
const std::string kVaultPk(122, 'v');

// Records the window calls of the sign-in road and keeps each window's handlers.
class SignInApp : public FakeAppHandle {
 public:
  // A failing creation returns before anything is recorded, so calls() lists only windows that
  // were really made.
  base::Result<void> create_sign_in_window(base::SignInWindowSpec spec,
                                           base::SignInWindowHandlers handlers) override {
    std::lock_guard lock(mutex_);
    if (!creation_error.empty()) return base::error(creation_error);
    calls_.push_back("create:" + spec.label);
    windows_[spec.label] = Window{spec, std::move(handlers)};
    return {};
  }
  // The call is recorded even when no window has that label, so a needless second close would show
  // up in the expected call lists.
  void close_window(const std::string& label) override {
    // Declared outside the locked block so that the handler runs after the mutex is released. The
    // mutex is not recursive: a destroyed handler that came back into this object while it was
    // held would deadlock.
    base::SignInWindowHandlers gone;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("close:" + label);
      auto found = windows_.find(label);
      if (found == windows_.end()) return;
      // The handlers leave the map together with the window, so closing the same label again finds
      // nothing and cannot report the destruction twice.
      gone = std::move(found->second.handlers);
      windows_.erase(found);
    }
    // Closing destroys the window, as the shell does, and its listener hears of it.
    if (gone.destroyed) gone.destroyed();
  }
  void focus_main_window() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("focus:main");
  }

  struct Window {
    base::SignInWindowSpec spec;
    base::SignInWindowHandlers handlers;
  };
  // Returns a copy, so a test can still call the handlers of a window that has since been closed
  // and play the part of a late event.
  std::optional<Window> window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Polls for up to about five seconds (500 rounds of 10 ms), because the calls that follow a
  // completion need not be made by the time its handler returns. Each round takes a fresh copy of
  // the list, so the lock is not held while sleeping.
  bool wait_for_call(const std::string& call) {
    for (int i = 0; i < 500; ++i) {
      for (const std::string& made : calls()) {
        if (made == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // While this is not empty, every creation fails with this text. Set it before start(), since
  // tests write it without the lock.
  std::string creation_error;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, Window> windows_;
};

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    // Work posted to the main thread runs at once on the poster's thread. Without this link_start
    // would wait for a queue that these tests never drain.
    app->set_run_main_inline(true);
    auto base = normalize_base_url("http://127.0.0.1:8123/");
    // GoogleTest's ASSERT macros return from the function and so cannot be used in a constructor;
    // stopping here keeps the next line from dereferencing an empty result.
    if (!base) std::abort();
    chat = std::make_shared<ChatState>(*base, data.path(), std::nullopt);
    // The command is handed only the app, so it has to find the chat state there. Sharing the same
    // object lets the tests read the attempt counter afterwards.
    app->manage(chat);
  }

  // Sends link_start through the real dispatcher and waits for its reply. If none comes, the
  // caller gets a rejection reading "no answer", so a test fails on its own checks instead of
  // reading an empty optional.
  Answer start(const std::string& challenge = kChallenge, const std::string& state = kState,
               const std::string& vault_pk = kVaultPk, const std::string& prompt = "") {
    auto reply = std::make_shared<RecordingReply>();
    nlohmann::json args{
        {"challenge", challenge}, {"state", state}, {"vaultPk", vault_pk}, {"prompt", prompt}};
    EXPECT_TRUE(invoke_dispatch(base::Invocation{"link_start", args, {}, app, reply}));
    auto answer = reply->wait();
    return answer ? *answer : Answer{Answer::Kind::rejected, "no answer", {}, {}};
  }

  // The events emitted so far, as "link <payload>".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.event + " " + e.json_payload);
    return out;
  }

  // Declared before app and chat, so it is destroyed after the fixture has let go of the state
  // built on its path.
  testing::ScratchDir data;
  std::shared_ptr<SignInApp> app = std::make_shared<SignInApp>();
  std::shared_ptr<ChatState> chat;
};

TEST_F(SignInTest, MalformedRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    std::string challenge, state, vault_pk;
  };
  // Each row breaks one rule and keeps the rest valid, so the refusal can have only one cause. The
  // non-ASCII challenge is 41 letters plus a two-byte character, 43 bytes in all: its length in
  // bytes is right and only its characters are wrong. Likewise the vault key ending in a dot is
  // still 122 long.
  const std::vector<Case> cases{
      {"challenge of 42", std::string(42, 'c'), kState, kVaultPk},
      {"challenge of 44", std::string(44, 'c'), kState, kVaultPk},
      {"challenge with =", std::string(42, 'c') + "=", kState, kVaultPk},
      {"challenge with +", std::string(42, 'c') + "+", kState, kVaultPk},
      {"challenge with /", std::string(42, 'c') + "/", kState, kVaultPk},
      {"challenge with a non-ASCII letter", std::string(41, 'c') + "\xc3\xa9", kState, kVaultPk},
      {"state of 15", kChallenge, std::string(15, 's'), kVaultPk},
      {"state of 129", kChallenge, std::string(129, 's'), kVaultPk},
      {"state with a space", kChallenge, std::string(20, 's') + " ", kVaultPk},
      {"vaultPk of 121", kChallenge, kState, std::string(121, 'v')},
      {"vaultPk of 123", kChallenge, kState, std::string(123, 'v')},
      {"vaultPk with .", kChallenge, kState, std::string(121, 'v') + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = start(c.challenge, c.state, c.vault_pk);
    EXPECT_EQ(answer.kind, Answer::Kind::rejected);
    EXPECT_EQ(answer.text, kMalformedSignIn);
  }
  // The checks come before an attempt number is taken, so a malformed request neither opens a
  // window nor closes one that is already there.
  EXPECT_EQ(chat->sign_in_counter.load(), 0u);
  EXPECT_TRUE(app->calls().empty());
}

TEST_F(SignInTest, BoundaryValuesPass) {
  // Both ends of the state's range are inclusive, and an empty vault key is valid.
  EXPECT_TRUE(sign_in_request_valid(kChallenge, std::string(16, 's'), ""));
  EXPECT_TRUE(sign_in_request_valid(kChallenge, std::string(128, 's'), kVaultPk));
  // The challenge is 18 + 18 + 7 = 43 characters and shows that hyphen and underscore are allowed,
  // where plus and slash are not.
  EXPECT_TRUE(sign_in_request_valid("ABCxyz-_0123456789ABCxyz-_0123456789ABCxyz-", std::string(16, '_'), ""));
}

TEST_F(SignInTest, AddressCarriesThePairsInOrder) {
  auto base = normalize_base_url("https://accounts.example:8443/");
  ASSERT_TRUE(base);
  struct Case {
    const char* what;
    std::string vault_pk, prompt, expected_tail;
  };
  // The device name is form-encoded: spaces become plus signs and the accented letter becomes its
  // two UTF-8 bytes, %C3%A9. The base address ends in a slash, which must not be doubled before
  // the path.
  const std::string head = "https://accounts.example:8443/account/link/?challenge=" + kChallenge +
                           "&state=" + kState + "&device=My+Laptop+%C3%A9";
  // An empty vault key leaves its pair out altogether instead of sending an empty value. A prompt
  // is added when it is exactly "login"; other spellings are dropped without refusing the request.
  const std::vector<Case> cases{
      {"vault key and login prompt", kVaultPk, "login", "&vault_pk=" + kVaultPk + "&prompt=login"},
      {"no vault key", "", "login", "&prompt=login"},
      {"capitalised prompt adds nothing", kVaultPk, "Login", "&vault_pk=" + kVaultPk},
      {"prompt with a space adds nothing", kVaultPk, " login", "&vault_pk=" + kVaultPk},
      {"empty prompt adds nothing", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sign_in_address(*base, kChallenge, kState, "My Laptop \xc3\xa9", c.vault_pk, c.prompt),
              head + c.expected_tail);
  }
}

TEST_F(SignInTest, StartOpensTheWindowOfAttemptOne) {
  const Answer answer = start();
  ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(chat->sign_in_counter.load(), 1u);
  // The window's label carries the attempt number, which is how later tests tell one attempt's
  // window from the next.
  EXPECT_EQ(app->calls(), std::vector<std::string>{"create:link-1"});
  auto window = app->window("link-1");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "Sign in to Lumra Chat");
  EXPECT_EQ(window->spec.user_agent.size(), 117u);
  EXPECT_EQ(window->spec.user_agent, kSignInUserAgent);
  EXPECT_EQ(std::vector<int>(
                {window->spec.width, window->spec.height, window->spec.min_width, window->spec.min_height}),
            std::vector<int>({480, 720, 380, 520}));
  EXPECT_TRUE(window->spec.url.starts_with("http://127.0.0.1:8123/account/link/?challenge=" + kChallenge +
                                           "&state=" + kState + "&device="));
  // The vault key ends the address because start() passes an empty prompt by default.
  EXPECT_TRUE(window->spec.url.ends_with("&vault_pk=" + kVaultPk));
  EXPECT_NE(window->spec.init_script.find("data-appearance"), std::string::npos);
  EXPECT_EQ(window->spec.completion_path, "/account/link/done/");
}

TEST_F(SignInTest, WindowCreationFailureIsTheCommandsFailure) {
  app->creation_error = "no display";
  const Answer answer = start();
  EXPECT_EQ(answer.kind, Answer::Kind::rejected);
  EXPECT_EQ(answer.text, "no display");
  // The number is taken before the window is made, so a failed creation uses it up, unlike a
  // malformed request.
  EXPECT_EQ(chat->sign_in_counter.load(), 1u);
}

TEST_F(SignInTest, CompletionEmitsOnceRefusesTheNavigationAndClosesTheWindow) {
  ASSERT_EQ(start().kind, Answer::Kind::json);
  auto window = app->window("link-1");
  ASSERT_TRUE(window);
  // Host, scheme and port all differ from the server's, since the path alone marks a completion.
  // Of the two codes the last one wins. In the query "a+b%2Bc" decodes to "a b+c", while the vault
  // value from the fragment keeps its escapes as they are.
  const std::string done =
      "https://other.example:9/account/link/done/?code=first&state=a+b%2Bc&code=later#vault=x.y%2Fz";
  // True lets the window go on to the address; false stops the navigation.
  EXPECT_TRUE(window->handlers.navigation("https://127.0.0.1:8123/account/link/?x=1"));
  EXPECT_FALSE(window->handlers.navigation(done));
  EXPECT_EQ(events(), std::vector<std::string>{R"(link {"code":"later","state":"a b+c","vault":"x.y%2Fz"})"});
  // Focusing the main window is the last step, so once it is seen the close, and the destruction
  // report it sets off, have already happened.
  ASSERT_TRUE(app->wait_for_call("focus:main"));
  const std::vector<std::string> calls = app->calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"create:link-1", "close:link-1", "focus:main"}));
  // The destruction that followed the close emitted nothing more.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(SignInTest, CompletionMetTwiceByBothHandlersEmitsOnce) {
  ASSERT_EQ(start().kind, Answer::Kind::json);
  // Keep the handlers of the window while its close is still pending.
  auto window = app->window("link-1");
  ASSERT_TRUE(window);
  const std::string done = "http://127.0.0.1:8123/account/link/done/?code=C&state=S";
  // Whichever handler sees the address first emits the event. The other must still refuse the
  // navigation but stay silent.
  window->handlers.load_started(done);
  EXPECT_FALSE(window->handlers.navigation(done));
  EXPECT_EQ(events(), std::vector<std::string>{R"(link {"code":"C","state":"S","vault":""})"});
}

TEST_F(SignInTest, VaultIsTakenOnlyFromAFragmentThatBeginsWithVaultEquals) {
  struct Case {
    const char* url;
    const char* vault;
  };
  // The fragment is not decoded: "%2f" even keeps its lower-case letters. The raw space turns into
  // "%20". A missing, cut-off or differently named fragment gives an empty vault, and the address
  // is still a completion.
  const std::vector<Case> cases{
      {"http://h/account/link/done/?code=c&state=s", ""},
      {"http://h/account/link/done/?code=c&state=s#vaul", ""},
      {"http://h/account/link/done/?code=c&state=s#key=abc", ""},
      {"http://h/account/link/done/?code=c&state=s#vault=", ""},
      {"http://h/account/link/done/?code=c&state=s#vault=a b", "a%20b"},
      {"http://h/account/link/done/?code=c&state=s#vault=x%41y%7E.%2fz", "x%41y%7E.%2fz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto completion = read_completion(c.url);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->vault, c.vault);
  }
}

TEST_F(SignInTest, OnlyTheExactCompletionPathCounts) {
  struct Case {
    const char* url;
    bool completion;
  };
  // The comparison is case-sensitive and made on the path as written, so an escaped letter or
  // slash does not match. The second row has neither code nor state and still counts: missing
  // values are not this function's concern.
  const std::vector<Case> cases{
      {"http://h/account/link/done/?code=c&state=s", true},
      {"https://any.example:4444/account/link/done/", true},
      {"http://h/account/link/done?code=c&state=s", false},
      {"http://h/Account/link/done/?code=c&state=s", false},
      {"http://h/account/link/done%2F?code=c&state=s", false},
      {"http://h/account/link/%64one/?code=c&state=s", false},
      {"http://h/account/link/done/x?code=c&state=s", false},
      {"http://h/account/link/?code=c&state=s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(read_completion(c.url).has_value(), c.completion);
  }
}

TEST_F(SignInTest, NavigationRefusesOtherSchemesBeforeLookingAtThePath) {
  ASSERT_EQ(start().kind, Answer::Kind::json);
  auto window = app->window("link-1");
  ASSERT_TRUE(window);
  // Two of these addresses carry the exact completion path, so only the check on the scheme keeps
  // them from emitting an event.
  for (const char* url : {"file:///account/link/done/?code=c&state=s", "javascript:alert(1)",
                          "lumra://app/account/link/done/?code=c&state=s", "data:text/html,x", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(window->handlers.navigation(url));
  }
  EXPECT_TRUE(events().empty());
  // A refused address leaves the window open, and the attempt can still complete.
  EXPECT_EQ(app->calls(), std::vector<std::string>{"create:link-1"});
}

TEST_F(SignInTest, IncompleteCompletionClosesTheWindowAndTheDestructionCancels) {
  ASSERT_EQ(start().kind, Answer::Kind::json);
  auto window = app->window("link-1");
  ASSERT_TRUE(window);
  // The state is missing, so no result is emitted here. The window is closed all the same, and its
  // destruction then reports the attempt as cancelled.
  EXPECT_FALSE(window->handlers.navigation("http://127.0.0.1:8123/account/link/done/?code=C#vault=v"));
  ASSERT_TRUE(app->wait_for_call("focus:main"));
  EXPECT_EQ(events(), std::vector<std::string>{R"(link {"error":"cancelled"})"});
}

TEST_F(SignInTest, ClosingBeforeCompletionCancelsOnceAndAfterCompletionNothing) {
  ASSERT_EQ(start().kind, Answer::Kind::json);
  // Closing the window directly stands for a user who gives up: the fake runs the destroyed
  // handler before this call returns.
  app->close_window("link-1");
  EXPECT_EQ(events(), std::vector<std::string>{R"(link {"error":"cancelled"})"});

  ASSERT_EQ(start().kind, Answer::Kind::json);
  auto second = app->window("link-2");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->handlers.navigation("http://h/account/link/done/?code=C&state=S"));
  ASSERT_TRUE(app->wait_for_call("close:link-2"));
  second->handlers.destroyed();  // a late destruction report changes nothing
  EXPECT_EQ(events(), (std::vector<std::string>{R"(link {"error":"cancelled"})",
                                                R"(link {"code":"C","state":"S","vault":""})"}));
}

TEST_F(SignInTest, ASecondStartSilencesTheFirstWindow) {
  ASSERT_EQ(start().kind, Answer::Kind::json);
  auto first = app->window("link-1");
  ASSERT_TRUE(first);
  ASSERT_EQ(start().kind, Answer::Kind::json);
  // The old window is closed before the new one is made. By then the first attempt must already
  // count as superseded, or the destruction would emit "cancelled".
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"create:link-1", "close:link-1", "create:link-2"}));
  EXPECT_FALSE(app->window("link-1"));
  // The first window's destruction and a late completion in it emit nothing.
  EXPECT_FALSE(first->handlers.navigation("http://h/account/link/done/?code=old&state=S"));
  EXPECT_TRUE(events().empty());
  // The current attempt still completes.
  auto second = app->window("link-2");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->handlers.navigation("http://h/account/link/done/?code=new&state=S"));
  EXPECT_EQ(events(), std::vector<std::string>{R"(link {"code":"new","state":"S","vault":""})"});
}

TEST_F(SignInTest, OnlyThePreviousAttemptsWindowIsClosed) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(start().kind, Answer::Kind::json);
  // The third start closes link-2 and does not try link-1 again, so each start looks back one
  // attempt only.
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"create:link-1", "close:link-1", "create:link-2",
                                                    "close:link-2", "create:link-3"}));
}

// Built without the fixture, because the fixture's inline mode would hide which work goes through
// the main queue.
TEST(SignInMainThread, TheWindowIsMadeOnTheMainQueueAndTheAnswerWaitsForIt) {
  // As in the program: the main thread runs only what is queued for it, here the test's.
  testing::ScratchDir data;
  auto app = std::make_shared<SignInApp>();
  auto base = normalize_base_url("http://127.0.0.1:8123/");
  ASSERT_TRUE(base);
  app->manage(std::make_shared<ChatState>(*base, data.path(), std::nullopt));
  auto reply = std::make_shared<RecordingReply>();
  nlohmann::json args{{"challenge", kChallenge}, {"state", kState}, {"vaultPk", ""}, {"prompt", ""}};
  ASSERT_TRUE(invoke_dispatch(base::Invocation{"link_start", args, {}, app, reply}));
  // Nothing has drained the queue yet, so 200 ms without an answer shows that the command does not
  // reply before its window exists.
  EXPECT_FALSE(reply->wait(std::chrono::milliseconds(200)));
  EXPECT_TRUE(app->calls().empty());
  // Drains repeatedly because a single drain could come before the command has queued its work.
  // The bound of 500 rounds of 5 ms makes a lost answer fail the test instead of hanging it.
  for (int i = 0; i < 500 && !reply->answer(); ++i) {
    app->drain_main();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reply->answer());
  EXPECT_EQ(reply->answer()->text, "null");
  EXPECT_EQ(app->calls(), std::vector<std::string>{"create:link-1"});

  // A completion closes the window and focuses "main", again through the main queue.
  auto window = app->window("link-1");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->handlers.navigation("http://h/account/link/done/?code=C&state=S"));
  // Three calls are expected in total: the creation above, then the close and the focus.
  for (int i = 0; i < 500 && app->calls().size() < 3; ++i) {
    app->drain_main();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"create:link-1", "close:link-1", "focus:main"}));
}

}  // namespace
}  // namespace lumra::chat
