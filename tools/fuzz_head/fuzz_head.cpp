// Fuzzes the page-head reader: whatever the bytes, it must not crash or hang, and what it
// gives must keep its limits, be valid UTF-8 and write out as strict JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "preview/head.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Decoded text is collapsed: no white space at the ends, none doubled, none but U+0020.
void check_collapsed(std::string_view text) {
  check(lumra::base::trim_white_space(text).size() == text.size());
  check(text.find("  ") == std::string_view::npos);
  for (char c : text) check(c != '\t' && c != '\n' && c != '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const base::Url page_url = *base::parse_url("https://www.www.pages.example/a?b#c");

  // The reader's parts on raw bytes, ill-formed UTF-8 included: no crash, limits kept.
  (void)preview::tag_attribute(bytes, "content");
  (void)preview::decode_html_text(bytes);
  const std::size_t max_chars = size == 0 ? 1 : 1 + data[0] % 8;
  check(chars(preview::cut_text(bytes, max_chars)) <= max_chars);

  // The page as the fetch hands it over.
  const std::string text = base::utf8_lossy(bytes);
  const std::string decoded = preview::decode_html_text(text);
  check(base::is_valid_utf8(decoded));
  check_collapsed(decoded);
  if (auto value = preview::tag_attribute(text, "name")) {
    check(base::is_valid_utf8(*value));
    check_collapsed(*value);
  }
  const auto found = preview::parse_preview_head(text, page_url);
  if (!found) return 0;
  check(!found->title.empty() && chars(found->title) <= preview::PREVIEW_TITLE_CHARS);
  check(chars(found->description) <= preview::PREVIEW_DESCRIPTION_CHARS);
  check(found->site == "pages.example" || chars(found->site) <= preview::PREVIEW_SITE_CHARS);
  check(found->url == page_url.href());
  for (const std::string* field : {&found->title, &found->description, &found->site}) {
    check(base::is_valid_utf8(*field));
  }
  std::string json;
  preview::serialize_link_preview(*found, json);
  check(base::read_json(json).ok());
  return 0;
}
