// urlcli: parses URLs read as JSON lines {"input": .., "base": ..} and prints each result as one JSON line.
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/url.hpp"

namespace {

using lumra::base::Url;

// The default nlohmann object sorts its keys, so the output starts with "hash", not with "href" as
// listed here.
nlohmann::json describe(const Url& url) {
  return nlohmann::json{
      {"href", url.href()},         {"origin", url.origin()},   {"protocol", url.protocol()},
      {"username", url.username},   {"password", url.password}, {"host", url.host_port()},
      {"hostname", url.hostname()}, {"port", url.port_text()},  {"pathname", url.pathname()},
      {"search", url.search()},     {"hash", url.hash()}};
}

nlohmann::json answer(const nlohmann::json& request) {
  const nlohmann::json failure{{"failure", true}};
  // The order matters: operator[] on a const object needs an existing key, so contains() has to
  // run first.
  if (!request.is_object() || !request.contains("input") || !request["input"].is_string()) return failure;
  const std::string input = request["input"].get<std::string>();
  std::optional<Url> base;
  // A missing or non-string base, such as null, counts as no base.
  if (request.contains("base") && request["base"].is_string()) {
    base = lumra::base::parse_url(request["base"].get<std::string>());
    // An unparsable base fails the whole request, even if the input could be parsed alone.
    if (!base) return failure;
  }
  const auto url = lumra::base::parse_url(input, base ? &*base : nullptr);
  if (!url) return failure;
  return describe(*url);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines print nothing, so output lines pair up with the non-empty input lines.
    if (line.empty()) continue;
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(line);
    } catch (const nlohmann::json::parse_error&) {
      // Same text as a dumped failure from answer(), so callers see one failure form.
      std::cout << R"({"failure":true})" << '\n';
      continue;
    }
    // Replacement keeps the output valid UTF-8 even for inputs that were not.
    std::cout << answer(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
