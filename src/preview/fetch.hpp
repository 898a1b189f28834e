// The page fetch of a link preview: one GET with its redirects to public hosts only, under
// fixed limits of time, redirects and size, then the page-head reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "preview/guard.hpp"
#include "preview/head.hpp"

namespace lumra::preview {

// Overall time of one fetch, from its first request across every redirect.
inline constexpr std::chrono::milliseconds PREVIEW_DEADLINE{5000};
// Requests of one fetch: the first one and at most three redirects.
inline constexpr int PREVIEW_MAX_REDIRECTS = 4;
// Most bytes of decoded body read; the rest of a longer body is left unread.
inline constexpr std::size_t PREVIEW_BODY_LIMIT = 262'144;
// Time allowed to open one TCP connection.
inline constexpr std::chrono::milliseconds PREVIEW_CONNECT_LIMIT{30'000};

inline constexpr std::string_view PREVIEW_USER_AGENT = "Mozilla/5.0 (compatible; LumraChat link preview)";
inline constexpr std::string_view PREVIEW_ACCEPT = "text/html";

// What a fetch may be given besides the link. The defaults are the program's; tests put a
// resolver that knows made-up names and a judge that lets their loopback server count as public.
struct FetchOptions {
  Resolver resolve = system_resolve;
  AddressJudge judge = is_public_ip;
  std::chrono::milliseconds deadline = PREVIEW_DEADLINE;
  // Tests: the one certificate authority (PEM) trusted in place of the system's list.
  std::optional<std::string> trusted_ca_pem;
};

// The preview of the page at `url` (the text of a link), or none for every kind of failure.
// Blocks for name resolution and the transfer: call it on the blocking pool.
std::optional<LinkPreview> fetch_link_preview(std::string_view url, const FetchOptions& options = {});

}  // namespace lumra::preview
