// The link_preview command: moves the link into one blocking job that fetches the page, then
// answers the record's JSON form, or null when the link gives no preview.
#include "chat/link_preview_command.hpp"

#include <optional>
#include <utility>

#include "base/runtime.hpp"
#include "preview/head.hpp"

namespace lumra::chat {
namespace {

// The unit of work on the blocking pool: owns the link text for the length of one fetch.
struct LinkPreviewBlocking {
  std::string url;
  preview::FetchOptions options;

  std::optional<preview::LinkPreview> operator()() {
    std::optional<preview::LinkPreview> found = preview::fetch_link_preview(url, options);
    std::string().swap(url);
    return found;
  }
};

}  // namespace

Task<nlohmann::ordered_json> link_preview_with(App app, std::string url, preview::FetchOptions options) {
  // Every reason for no preview answers null; only a failure of the job itself (an exception
  // out of it) rejects the call, with its text, through the dispatcher.
  LinkPreviewBlocking job{std::move(url), std::move(options)};
  // Previews come from page content in any number: they wait on the side pool, never on the
  // threads the API's requests need.
  std::optional<preview::LinkPreview> found = co_await app->runtime().run_side(std::move(job));
  if (!found) co_return nlohmann::ordered_json(nullptr);
  std::string text;
  preview::serialize_link_preview(*found, text);
  co_return nlohmann::ordered_json::parse(text);
}

Task<nlohmann::ordered_json> link_preview(App app, std::string url) {
  preview::FetchOptions options;  // named: see the note on coroutine parameters in runtime.hpp
  co_return co_await link_preview_with(std::move(app), std::move(url), std::move(options));
}

}  // namespace lumra::chat
