/*
 * Finds which listed refusal a given text is an instance of. The JSON list is read from the source
 * tree on first use and kept; a failed read throws, and the next call tries again. Each listed
 * text is turned into an anchored pattern, and the first in list order to match the whole subject
 * wins.
 */
#include "support/refusals.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace lumra::testing {
namespace {

std::regex pattern_of(const std::string& text) {
  static const std::regex name(R"(\{[a-z]+\})");
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string out = "^";
  auto begin = std::sregex_iterator(text.begin(), text.end(), name);
  std::size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += std::regex_replace(text.substr(at, static_cast<std::size_t>(it->position()) - at), special, R"(\$&)");
    // Stands for a braced name and also matches nothing or line breaks, which a dot would not. The
    // text around it is escaped, so "no {file}." becomes ^no [\s\S]*\.$ here.
    out += "[\\s\\S]*";
    at = static_cast<std::size_t>(it->position() + it->length());
  }
  out += std::regex_replace(text.substr(at), special, R"(\$&)");
  out += "$";
  return std::regex(out);
}

}  // namespace

const std::vector<ListedRefusal>& listed_refusals() {
  static const std::vector<ListedRefusal> list = [] {
    std::ifstream in(std::string(LUMRA_SOURCE_DIR) + "/src/shell/refusals.json");
    if (!in) throw std::runtime_error("src/shell/refusals.json cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ListedRefusal> out;
    const nlohmann::json listed = nlohmann::json::parse(text.str());
    for (const auto& entry : listed.at("refusals")) {
      out.push_back({entry.at("from").get<std::string>(), entry.at("text").get<std::string>()});
    }
    return out;
  }();
  return list;
}

std::string listed_refusal_for(std::string_view text) {
  const std::string subject(text);
  for (const auto& entry : listed_refusals()) {
    if (std::regex_match(subject, pattern_of(entry.text))) return entry.text;
  }
  return "";
}

}  // namespace lumra::testing
