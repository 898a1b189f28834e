// The link_preview command: the page fetch on the runtime's blocking pool, answered as the
// preview's JSON object or null.
#pragma once

#include <string>

#include "chat/commands.hpp"
#include "preview/fetch.hpp"

namespace lumra::chat {

// `link_preview` with the fetch's resolver and address judge given; the command itself uses
// the program's. Tests point it at loopback page servers.
Task<nlohmann::ordered_json> link_preview_with(App app, std::string url, preview::FetchOptions options);

}  // namespace lumra::chat
