// The page-head reader: finds meta tags and the title element in a lower-cased search copy
// of the page and cuts the texts it keeps from the page itself.
#include "preview/head.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"

namespace lumra::preview {
namespace {

// Only A-Z change, so offsets in the copy mark the same places in the text.
std::string search_copy(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return copy;
}

// One code point of `text` at `i`; a stray byte counts as one character so scanning advances.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const base::Utf8Char c = base::utf8_char_at(text, i);
  length = c.length;
  return c.code_point;
}

// `length` is set whether or not the character is white space; callers use it to step over the
// character in both cases.
bool white_at(std::string_view text, std::size_t i, std::size_t& length) {
  return base::is_white_space(decode_at(text, i, length));
}

std::size_t skip_white(std::string_view text, std::size_t i) {
  std::size_t length = 0;
  while (i < text.size() && white_at(text, i, length)) i += length;
  return i;
}

// Whether the character that ends just before byte `i` is white space.
bool white_before(std::string_view text, std::size_t i) {
  // Needs i > 0, or the subtraction wraps; tag_attribute() tests for position 0 first. The loop
  // steps back over continuation bytes to the start of the character, at most four bytes in all.
  std::size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && i - start < 4) --start;
  std::size_t length = 0;
  // The decoded character must end exactly at `i`; otherwise stray bytes lie between it and `i`,
  // and it is not the character just before.
  return white_at(text, start, length) && start + length == i;
}

// Expects a valid code point, which numeric_reference() checks beforehand. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The replacement of a numeric reference's name ("#65", "#x41", "#+65"), or none.
std::optional<std::string> numeric_reference(std::string_view name) {
  // Drops the "#", which reference() has already checked for.
  std::string_view number = name.substr(1);
  const bool hex = !number.empty() && (number[0] == 'x' || number[0] == 'X');
  if (hex) number.remove_prefix(1);
  // The sign is looked for after the "x", so "#x+41" reads as hexadecimal 41, while "#+x41" fails
  // at the "x".
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    const int d = digit_value(c, hex);
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);  // at most 9 bytes: no overflow
  }
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form; with none returned, the
  // reference stays in the text as written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  std::string out;
  if (value == 0) {
    out.push_back('\0');
  } else {
    append_utf8(out, static_cast<char32_t>(value));
  }
  return out;
}

// Names are compared in their exact case, so "AMP" gives none.
std::optional<std::string> reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> named{{
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"#39", "'"}, {"nbsp", " "},
  }};
  for (const auto& [key, replacement] : named) {
    if (name == key) return std::string(replacement);
  }
  if (!name.empty() && name[0] == '#') return numeric_reference(name);
  return std::nullopt;
}

// Splits at white space, drops empty pieces and joins with single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    if (white_at(text, i, length)) {
      // A space is only noted here and written before the next visible character, so none appears
      // at either end: "  a  b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

// Decodes in one pass and never rereads its own output: "&amp;lt;" becomes "&lt;", not "<". White
// space is collapsed last, so that characters produced by references, such as "&#10;", are
// collapsed too.
std::string decode_html_text(std::string_view text) {
  std::string decoded;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      decoded.append(text.substr(i));
      break;
    }
    decoded.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp + 1);
    if (semi != std::string_view::npos && semi - amp <= ENTITY_REACH) {
      if (auto replacement = reference(text.substr(amp + 1, semi - amp - 1))) {
        decoded += *replacement;
        i = semi + 1;
        continue;
      }
    }
    decoded += '&';
    // Moves on by the "&" alone, so that a reference right behind it is still found: "&&lt;"
    // becomes "&<".
    i = amp + 1;
  }
  return collapse_white_space(decoded);
}

// Counts code points, not bytes, and the ellipsis is part of the limit. With max_chars 5, "abcde"
// is returned whole and "abcdef" becomes "abcd…". Cutting at a character's end keeps a multi-byte
// character from being split.
std::string cut_text(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = base::trim_white_space(text);
  std::size_t chars = 0;
  std::size_t keep_bytes = 0;  // bytes of the first max_chars - 1 characters
  std::size_t i = 0;
  while (i < trimmed.size()) {
    std::size_t length = 0;
    decode_at(trimmed, i, length);
    ++chars;
    i += length;
    if (chars == max_chars - 1) keep_bytes = i;
    if (chars > max_chars) {
      return std::string(trimmed.substr(0, keep_bytes)) + "\u2026";
    }
  }
  return std::string(trimmed);
}

// Searches the lower-cased copy, so attribute_name must be given in lower case, but cuts the value
// from tag_text at the same offsets to keep its case. A match counts only at the start or after
// white space and when "=" follows: "property" inside "data-property" is passed over.
std::optional<std::string> tag_attribute(std::string_view tag_text, std::string_view attribute_name) {
  const std::string lower = search_copy(tag_text);
  std::size_t offset = 0;
  while (true) {
    const std::size_t at = lower.find(attribute_name, offset);
    // An empty name would match without moving `offset` and loop for ever.
    if (at == std::string::npos || attribute_name.empty()) return std::nullopt;
    // Advances before the checks, so each `continue` below resumes behind this match.
    offset = at + attribute_name.size();
    if (at != 0 && !white_before(tag_text, at)) continue;
    std::size_t i = skip_white(tag_text, offset);
    if (i >= tag_text.size() || tag_text[i] != '=') continue;
    i = skip_white(tag_text, i + 1);
    if (i >= tag_text.size()) return std::nullopt;
    std::string_view value;
    const char first = tag_text[i];
    if (first == '"' || first == '\'') {
      const std::size_t close = tag_text.find(first, i + 1);
      // Without a closing quote the value runs to the end of the tag text.
      value = tag_text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    } else {
      std::size_t end = i;
      std::size_t length = 0;
      while (end < tag_text.size() && tag_text[end] != '/' && !white_at(tag_text, end, length)) {
        decode_at(tag_text, end, length);
        end += length;
      }
      value = tag_text.substr(i, end - i);
    }
    return decode_html_text(value);
  }
}

std::optional<LinkPreview> parse_preview_head(std::string_view page_text, const base::Url& final_url) {
  const std::string lower_page = search_copy(page_text);
  const std::size_t head_end = lower_page.find("</head>");
  // Without "</head>" the position is npos and substr keeps the whole page.
  const std::string_view head = page_text.substr(0, head_end);
  const std::string_view lower = std::string_view(lower_page).substr(0, head.size());

  std::string title_slot, social_slot, plain_slot, site_slot;
  std::size_t offset = 0;
  while (true) {
    const std::size_t at = lower.find("<meta", offset);
    if (at == std::string_view::npos) break;
    const std::size_t close = lower.find('>', at);
    const std::string_view tag =
        head.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);

    std::string key;
    // `name` is read only when there is no `property` attribute; an empty `property` still wins.
    if (auto property = tag_attribute(tag, "property")) {
      key = std::move(*property);
    } else if (auto name = tag_attribute(tag, "name")) {
      key = std::move(*name);
    }
    // Lower-cases the key for the comparisons below, so "OG:Title" is recognised.
    key = search_copy(key);
    std::string value = tag_attribute(tag, "content").value_or(std::string());

    std::string* slot = nullptr;
    if (key == "og:title" || key == "twitter:title") {
      slot = &title_slot;
    } else if (key == "og:description" || key == "twitter:description") {
      slot = &social_slot;
    } else if (key == "description") {
      slot = &plain_slot;
    } else if (key == "og:site_name") {
      slot = &site_slot;
    }
    // The first non-empty value stays. og:title and twitter:title share a slot, so the page's
    // order decides between them, and a tag with empty content leaves the slot open for a later
    // one.
    if (slot != nullptr && slot->empty()) *slot = std::move(value);

    // An unclosed tag reaches the end of the head, so there is nothing left to scan.
    if (close == std::string_view::npos) break;
    offset = close;
  }

  // A title from a meta tag comes first; the title element is read only without one, and if that
  // element is incomplete there is no preview.
  std::string title_text;
  if (!base::trim_white_space(title_slot).empty()) {
    title_text = title_slot;
  } else {
    const std::size_t open = lower.find("<title");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t gt = lower.find('>', open);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t end = lower.find("</title>", gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    title_text = decode_html_text(head.substr(gt + 1, end - gt - 1));
  }

  LinkPreview preview;
  preview.title = cut_text(title_text, PREVIEW_TITLE_CHARS);
  // An element such as "<title> </title>" gets this far with empty text, and a preview must have a
  // title.
  if (preview.title.empty()) return std::nullopt;

  // The social description wins over the plain one wherever the two stand in the page. With
  // neither, the description is empty and the preview is still returned.
  const bool social = !base::trim_white_space(social_slot).empty();
  preview.description = cut_text(social ? social_slot : plain_slot, PREVIEW_DESCRIPTION_CHARS);

  if (!base::trim_white_space(site_slot).empty()) {
    preview.site = cut_text(site_slot, PREVIEW_SITE_CHARS);
  } else {
    std::string_view host = final_url.host;
    while (host.substr(0, 4) == "www.") host.remove_prefix(4);
    preview.site = std::string(host);
  }
  preview.url = final_url.href();
  return preview;
}

// Appends one JSON object to `out` without clearing it. "d" is left out when the description is
// empty; the other three keys are written in every case.
void serialize_link_preview(const LinkPreview& preview, std::string& out) {
  const auto text = [](const std::string& s) {
    // nlohmann::json throws on invalid UTF-8 by default; the replace handler substitutes such
    // bytes instead. The `false` leaves non-ASCII characters as UTF-8 rather than escaping them.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  out += "{\"u\":" + text(preview.url) + ",\"t\":" + text(preview.title);
  if (!preview.description.empty()) out += ",\"d\":" + text(preview.description);
  out += ",\"s\":" + text(preview.site) + "}";
}

}  // namespace lumra::preview
