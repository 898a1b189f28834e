// The page-head reader: a text scanner that reads a link preview's title, description and
// site name from the head of a fetched page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace lumra::preview {

inline constexpr std::size_t PREVIEW_TITLE_CHARS = 200;
inline constexpr std::size_t PREVIEW_DESCRIPTION_CHARS = 300;
inline constexpr std::size_t PREVIEW_SITE_CHARS = 80;
// The ";" ending a character reference lies at most this many bytes after its "&".
inline constexpr std::size_t ENTITY_REACH = 10;

struct LinkPreview {
  std::string url;
  std::string title;
  std::string description;
  std::string site;
};

// The preview of `page_text` (valid UTF-8) fetched from `final_url`; none without a title.
std::optional<LinkPreview> parse_preview_head(std::string_view page_text, const base::Url& final_url);

// The decoded value of `attribute_name` (small letters) in the text of one tag.
std::optional<std::string> tag_attribute(std::string_view tag_text, std::string_view attribute_name);

// Character references decoded, white space collapsed to single spaces, ends trimmed.
std::string decode_html_text(std::string_view text);

// Trimmed and cut to at most `max_chars` characters (>= 1), ending in "…" when cut.
std::string cut_text(std::string_view text, std::size_t max_chars);

// Appends the compact JSON form {"u","t"[,"d"],"s"} of `preview` to `out`.
void serialize_link_preview(const LinkPreview& preview, std::string& out);

}  // namespace lumra::preview
