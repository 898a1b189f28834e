// Encrypted attachments: `upload` and `download` move the page's encrypted bytes to and from
// the chat server without looking into them.
#include "chat/attachments.hpp"

#include <charconv>
#include <memory>
#include <utility>

#include "base/runtime.hpp"
#include "chat/api_call.hpp"
#include "chat/api_command.hpp"
#include "chat/commands.hpp"

namespace lumra::chat {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::int64_t> parse_channel_header(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
  }
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string text = negative ? "-" : "";
  text += digits;
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

bool valid_attachment_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (const char c : id) {
    if (!is_hex(c) && c != '-') return false;
  }
  return true;
}

std::string upload_path(std::int64_t channel) { return "channels/" + std::to_string(channel) + "/attachments"; }

std::string download_path(std::string_view id) { return "attachments/" + std::string(id); }

Task<nlohmann::ordered_json> upload(Chat chat, const Payload& payload, const Headers& headers) {
  const auto* raw = std::get_if<base::Bytes>(&payload);
  if (raw == nullptr) co_return base::error(std::string(kExpectedEncryptedFile));
  const auto header = headers.find("x-channel");
  const auto channel = header == headers.end() ? std::nullopt : parse_channel_header(header->second);
  if (!channel) co_return base::error(std::string(kMissingConversation));
  auto job = [chat = std::move(chat), path = upload_path(*channel),
              body = std::optional<std::string>(std::in_place, raw->begin(), raw->end())]() mutable {
    auto result = api_call(*chat, "POST", path, body, "application/octet-stream", true);
    chat.reset();
    return result;
  };
  auto outcome = co_await base::run_blocking_here(std::move(job));
  co_return api_reply_value(api_reply_json(outcome));
}

Task<base::Bytes> download(Chat chat, std::string id) {
  if (!valid_attachment_id(id)) co_return base::error(std::string(kUnknownFile));
  auto job = [chat = std::move(chat), path = download_path(id)]() mutable {
    auto result = api_call(*chat, "GET", path, std::nullopt, "", true);
    chat.reset();
    return result;
  };
  auto outcome = co_await base::run_blocking_here(std::move(job));
  if (!outcome.ok()) co_return base::error(outcome.error());
  if (outcome->status != 200) co_return base::error(std::string(kFileGone));
  co_return std::move(outcome->body);
}

}  // namespace lumra::chat
