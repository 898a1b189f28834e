// link_start and the completion watch of the sign-in window.
#include "chat/sign_in.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "chat/computer_name.hpp"

namespace lumra::chat {
namespace {

constexpr std::size_t kChallengeLength = 43;
constexpr std::size_t kShortestState = 16;
constexpr std::size_t kLongestState = 128;
constexpr std::size_t kVaultKeyLength = 122;
constexpr std::string_view kVaultPrefix = "vault=";

// At document creation the root element may not exist yet; the document itself is then
// observed, which sees the root element and everything under it arrive.
constexpr std::string_view kSecurityCheck = R"(
(function () {
  function showSecurityCheck() {
    document.querySelectorAll('.cf-turnstile').forEach(function (e) {
      e.setAttribute('data-appearance', 'always');
    });
  }
  new MutationObserver(showSecurityCheck).observe(document.documentElement || document, { childList: true, subtree: true });
  document.addEventListener('DOMContentLoaded', showSecurityCheck);
})();
)";

// Empty text passes, so `sign_in_request_valid` pairs this with its own length checks.
bool url_safe_text(std::string_view text) {
  for (const char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Runs `fn` on the main thread and resumes the awaiting coroutine on its own executor with
// the result.
template <class T, class F>
boost::asio::awaitable<T> on_main(base::AppHandle& app, F fn) {
  // Only a reference to the handle is captured; the awaiting coroutine must keep its own `App`
  // until it resumes, as both callers do with their by-value parameter.
  auto initiate = [&app, fn = std::move(fn)](auto handler) mutable {
    // The completion handler can only be moved, yet both the main-thread task and the task posted
    // back need it, so they share it through a pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    app.post_main([shared, fn = std::move(fn)]() mutable {
      auto executor = boost::asio::get_associated_executor(*shared);
      // `value = fn()` is evaluated while the lambda is being built, so `fn` runs here on the main
      // thread; only the handler call moves to the coroutine's executor.
      boost::asio::post(executor,
                        [shared, value = fn()]() mutable { std::move (*shared)(std::move(value)); });
    });
  };
  // The signature `void(T)` has no error slot, so a failure has to travel inside T, as
  // `link_start` does with `base::Result<void>`.
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace

std::string_view security_check_script() { return kSecurityCheck; }

// The challenge must be exactly 43 characters and the state 16 to 128, both ends included. The
// vault key is optional: empty passes, but a given one must be exactly 122.
bool sign_in_request_valid(std::string_view challenge, std::string_view state, std::string_view vault_pk) {
  if (challenge.size() != kChallengeLength || !url_safe_text(challenge)) return false;
  if (state.size() < kShortestState || state.size() > kLongestState || !url_safe_text(state)) return false;
  if (!vault_pk.empty() && (vault_pk.size() != kVaultKeyLength || !url_safe_text(vault_pk))) return false;
  return true;
}

std::string sign_in_address(const base::Url& base, std::string_view challenge, std::string_view state,
                            std::string_view device, std::string_view vault_pk, std::string_view prompt) {
  std::vector<std::pair<std::string, std::string>> pairs{
      {"challenge", std::string(challenge)},
      {"state", std::string(state)},
      {"device", std::string(device)},
  };
  // An empty key leaves the pair out altogether, and a prompt other than "login" is dropped
  // without an error.
  if (!vault_pk.empty()) pairs.emplace_back("vault_pk", std::string(vault_pk));
  if (prompt == "login") pairs.emplace_back("prompt", "login");
  return base.origin() + std::string(kSignInPath) + "?" + base::form_urlencode(pairs);
}

std::string sign_in_label(std::uint64_t n) { return std::string(kSignInLabelPrefix) + std::to_string(n); }

std::optional<Completion> read_completion(std::string_view url) {
  const std::optional<base::Url> parsed = base::parse_url(url);
  if (!parsed || parsed->opaque_path || parsed->pathname() != kCompletionPath) return std::nullopt;
  Completion completion;
  for (auto& [name, value] : base::form_urldecode(parsed->query.value_or(""))) {
    // A pair with an empty value still counts as present, so "code=" gives an empty string, not
    // none, and `finish_sign_in` tests only for presence.
    if (name == "code") completion.code = std::move(value);
    if (name == "state") completion.state = std::move(value);
  }
  if (parsed->fragment && parsed->fragment->starts_with(kVaultPrefix)) {
    completion.vault = parsed->fragment->substr(kVaultPrefix.size());
  }
  return completion;
}

// The parameters are taken by value because `finish_sign_in` spawns this coroutine and returns
// without waiting; references to its arguments could dangle.
boost::asio::awaitable<void> close_sign_in_window(App app, std::string label) {
  base::AppHandle& handle = *app;
  co_await on_main<bool>(handle, [app, label] {
    app->close_window(label);
    app->focus_main_window();
    return true;
  });
}

bool finish_sign_in(const App& app, const Chat& chat, std::uint64_t n, std::string_view url) {
  std::optional<Completion> completion = read_completion(url);
  if (!completion) return false;
  // A completion address lacking either value still closes the window, but leaves `done` unset, so
  // the window's destruction then reports the cancellation.
  if (completion->code && completion->state) {
    chat->with_sign_in_done([&](bool& done) {
      // Navigation and load start may both report the same address; testing and setting the flag
      // in one call lets just the first emit. A late address from attempt 3 is ignored once the
      // counter stands at 4.
      if (done || chat->sign_in_counter.load() != n) return;
      // Set before the close is spawned below, so `sign_in_window_destroyed` finds the attempt
      // completed and does not add a "cancelled" event.
      done = true;
      nlohmann::ordered_json payload;
      payload["code"] = *completion->code;
      payload["state"] = *completion->state;
      payload["vault"] = completion->vault;
      app->emit("link", payload.dump());
    });
  }
  app->runtime().spawn(close_sign_in_window(app, sign_in_label(n)));
  return true;
}

bool sign_in_navigation(const App& app, const Chat& chat, std::uint64_t n, std::string_view url) {
  const std::optional<base::Url> parsed = base::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  // Completing the sign-in is a side effect of this test: true from `finish_sign_in` becomes false
  // here, which refuses the navigation.
  return !finish_sign_in(app, chat, n, url);
}

void sign_in_load_started(const App& app, const Chat& chat, std::uint64_t n, std::string_view url) {
  // The result is dropped since this handler has no way to refuse a load. If the navigation
  // handler already handled the address, the flag prevents a second event.
  finish_sign_in(app, chat, n, url);
}

void sign_in_window_destroyed(const App& app, const Chat& chat, std::uint64_t n) {
  // When attempt 5 closes the window of attempt 4, the counter already reads 5, so the old
  // window's end stays silent and the page does not take it for a cancellation of the new attempt.
  if (chat->sign_in_counter.load() != n) return;
  const bool done = chat->with_sign_in_done([](bool& flag) { return flag; });
  if (!done) app->emit("link", R"({"error":"cancelled"})");
}

Task<nlohmann::ordered_json> link_start(App app, Chat chat, std::string challenge, std::string state,
                                        std::string vault_pk, std::string prompt) {
  // Checked before `begin_sign_in`, so a malformed request does not supersede an attempt still
  // under way.
  if (!sign_in_request_valid(challenge, state, vault_pk))
    co_return base::error(std::string(kMalformedSignIn));
  const std::string address =
      sign_in_address(chat->base, challenge, state, computer_name(), vault_pk, prompt);

  // Must come before the old window is closed below, because its destroyed handler recognises a
  // superseded attempt by the changed counter.
  const std::uint64_t n = chat->begin_sign_in();

  base::SignInWindowSpec spec;
  spec.label = sign_in_label(n);
  spec.url = address;
  spec.title = kSignInTitle;
  spec.user_agent = kSignInUserAgent;
  spec.init_script = kSecurityCheck;
  spec.completion_path = kCompletionPath;
  spec.width = kSignInWidth;
  spec.height = kSignInHeight;
  spec.min_width = kSignInMinWidth;
  spec.min_height = kSignInMinHeight;

  // Each handler holds its own copy of the handle, the state and the attempt number.
  base::SignInWindowHandlers handlers;
  handlers.navigation = [app, chat, n](const std::string& url) {
    return sign_in_navigation(app, chat, n, url);
  };
  handlers.load_started = [app, chat, n](const std::string& url) { sign_in_load_started(app, chat, n, url); };
  handlers.destroyed = [app, chat, n] { sign_in_window_destroyed(app, chat, n); };

  base::AppHandle& handle = *app;
  base::Result<void> created = co_await on_main<base::Result<void>>(
      handle, [app, n, spec = std::move(spec), handlers = std::move(handlers)]() mutable {
        // Attempt 3 closes "link-2"; attempt 1 has no predecessor. Closing and creating share one
        // main-thread task, with the old window's close requested first.
        if (n >= 2) app->close_window(sign_in_label(n - 1));
        return app->create_sign_in_window(std::move(spec), std::move(handlers));
      });
  if (!created) co_return base::error(created.error());
  // Null says only that the window was created; the outcome of the sign-in reaches the page later
  // through the `link` event.
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace lumra::chat
