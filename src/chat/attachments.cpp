// Encrypted attachments: `upload` and `download` move the page's encrypted bytes to and from
// the chat server without looking into them.
#include "chat/attachments.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "base/runtime.hpp"
#include "chat/api_call.hpp"
#include "chat/api_command.hpp"
#include "chat/commands.hpp"
#include "chat/request_lanes.hpp"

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

Task<JsonText> upload(Chat chat, Payload payload, const Headers& headers) {
  auto* raw = std::get_if<base::Bytes>(&payload);
  if (raw == nullptr) co_return base::error(std::string(kExpectedEncryptedFile));
  const auto header = headers.find("x-channel");
  const auto channel = header == headers.end() ? std::nullopt : parse_channel_header(header->second);
  if (!channel) co_return base::error(std::string(kMissingConversation));
  // The job takes the body over: a file is held once on this side, however large.
  auto job = [chat = std::move(chat), path = upload_path(*channel), body = std::move(*raw)]() mutable {
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    ApiTimeouts timeouts;
    timeouts.total = chat->deadlines.transfer;
    auto result = api_call(*chat, "POST", path, bytes, "application/octet-stream", true, timeouts);
    chat.reset();
    base::Bytes().swap(body);
    return result;
  };
  auto outcome = co_await run_in_lane(Lane::transfer, std::move(job));
  co_return JsonText{api_reply_text(outcome)};
}

std::size_t download_bound(const std::optional<nlohmann::json>& limit) {
  // The announced limit is the server's word: only a positive integer counts, and no more
  // than the ceiling of it.
  std::uint64_t announced = 0;
  if (limit && limit->is_number_unsigned()) {
    announced = limit->get<std::uint64_t>();
  } else if (limit && limit->is_number_integer()) {
    announced = static_cast<std::uint64_t>(std::max<std::int64_t>(limit->get<std::int64_t>(), 0));
  }
  const auto capped = static_cast<std::size_t>(std::min<std::uint64_t>(announced, kDownloadCeiling));
  return announced == 0 ? API_BODY_LIMIT : std::max(API_BODY_LIMIT, capped + kFileOverhead);
}

MemoryBudget& download_memory() {
  static MemoryBudget budget(DOWNLOAD_MEMORY_TOTAL);
  return budget;
}

Task<base::Bytes> download(Chat chat, std::string id, std::optional<nlohmann::json> limit) {
  if (!valid_attachment_id(id)) co_return base::error(std::string(kUnknownFile));
  auto job = [chat = std::move(chat), path = download_path(id), bound = download_bound(limit)]() mutable {
    ApiTimeouts timeouts;
    timeouts.total = chat->deadlines.transfer;
    // The file lands in one buffer of its length, and downloads under way share one total.
    const std::optional<WholeBody> whole = WholeBody{&download_memory(), chat->data_dir};
    auto result =
        api_call(*chat, "GET", path, std::nullopt, "", true, timeouts, std::optional<std::size_t>(bound), whole);
    chat.reset();
    return result;
  };
  // `outcome` holds the file's room in the total until the bytes are handed on.
  auto outcome = co_await run_in_lane(Lane::transfer, std::move(job));
  if (!outcome.ok()) {
    if (outcome.error() == kAnswerTooLong) co_return base::error(std::string(kFileTooLarge));
    co_return base::error(outcome.error());
  }
  if (outcome->status != 200) co_return base::error(std::string(kFileGone));
  co_return std::move(outcome->body);
}

}  // namespace lumra::chat
