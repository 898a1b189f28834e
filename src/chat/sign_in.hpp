// The sign-in window's rules: the request checks, the sign-in address, the completion address
// and the window's handlers, which turn what the window reaches into the `link` event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "base/url.hpp"
#include "chat/commands.hpp"

namespace lumra::chat {

inline constexpr std::string_view kMalformedSignIn = "That sign-in request is malformed.";
inline constexpr std::string_view kSignInTitle = "Sign in to Lumra Chat";
inline constexpr std::string_view kSignInPath = "/account/link/";
inline constexpr std::string_view kCompletionPath = "/account/link/done/";
inline constexpr std::string_view kSignInLabelPrefix = "link-";
inline constexpr int kSignInWidth = 480;
inline constexpr int kSignInHeight = 720;
inline constexpr int kSignInMinWidth = 380;
inline constexpr int kSignInMinHeight = 520;
// The user agent of the sign-in window, the same text the API requests send.
inline constexpr std::string_view kSignInUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";

// Keeps the account pages' human-verification widget visible; leaves no global names.
std::string_view security_check_script();

// Whether the page's values pass the checks (lengths and the characters A-Z a-z 0-9 - _).
bool sign_in_request_valid(std::string_view challenge, std::string_view state, std::string_view vault_pk);

// The base server's origin, "/account/link/" and the query of the sign-in attempt.
std::string sign_in_address(const base::Url& base, std::string_view challenge, std::string_view state,
                            std::string_view device, std::string_view vault_pk, std::string_view prompt);

// "link-" and the attempt number.
std::string sign_in_label(std::uint64_t n);

// What an address says as a completion address.
struct Completion {
  std::optional<std::string> code;   // decoded; a later pair replaces an earlier one
  std::optional<std::string> state;  // decoded
  std::string vault;                 // the fragment after "vault=", as written; else empty
};
// A completion for an address whose path is exactly "/account/link/done/", else none.
std::optional<Completion> read_completion(std::string_view url);

// The completion watch of attempt `n`: true (the window is to be closed and the navigation
// refused) when `url` is a completion address; false, having done nothing, otherwise.
bool finish_sign_in(const App& app, const Chat& chat, std::uint64_t n, std::string_view url);

// The sign-in window's navigation handler: refuses every scheme but http and https, and
// completion addresses.
bool sign_in_navigation(const App& app, const Chat& chat, std::uint64_t n, std::string_view url);
// The page-load handler, for a load that has started.
void sign_in_load_started(const App& app, const Chat& chat, std::uint64_t n, std::string_view url);
// The window's destruction: the cancellation, unless the attempt completed or was superseded.
void sign_in_window_destroyed(const App& app, const Chat& chat, std::uint64_t n);

// Closes the window `label`, then focuses window "main" (both on the main thread).
boost::asio::awaitable<void> close_sign_in_window(App app, std::string label);

}  // namespace lumra::chat
