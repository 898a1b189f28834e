// Encrypted attachments: the input rules of `upload` and `download`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/http_client.hpp"

namespace lumra::chat {

inline constexpr std::string_view kExpectedEncryptedFile = "Expected the encrypted file.";
inline constexpr std::string_view kMissingConversation = "Missing the conversation.";
inline constexpr std::string_view kUnknownFile = "Unknown file.";
inline constexpr std::string_view kFileGone = "That file is no longer available.";
inline constexpr std::string_view kFileTooLarge = "That file is larger than this server allows.";

// An encrypted file is its plaintext, a 12-byte IV and a 16-byte tag.
inline constexpr std::size_t kFileOverhead = 28;
// The largest attachment a download takes, whatever a server announces.
inline constexpr std::size_t kDownloadCeiling = std::size_t{1} << 30;

// The memory that downloads under way hold together: room for the largest file and a few
// ordinary ones beside it. A download waits for room before it keeps its file.
inline constexpr std::size_t DOWNLOAD_MEMORY_TOTAL = kDownloadCeiling + (kDownloadCeiling / 4);
MemoryBudget& download_memory();

// The longest answer a download reads: the announced attachment limit (a positive integer,
// at most the ceiling) plus the overhead, and never less than any other API answer.
std::size_t download_bound(const std::optional<nlohmann::json>& limit);

// The conversation id of an `x-channel` value: visible ASCII (tab allowed) only, an optional
// sign, then digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_channel_header(std::string_view value);

// Exactly 36 characters, each an ASCII hexadecimal digit or a dash.
bool valid_attachment_id(std::string_view id);

std::string upload_path(std::int64_t channel);
std::string download_path(std::string_view id);

}  // namespace lumra::chat
