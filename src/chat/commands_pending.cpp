// Commands whose behaviour is not built yet: each refuses with one sentence for the page.
// A command's real body replaces its entry here when it is written.
#include "chat/commands.hpp"

#include <optional>

namespace lumra::chat {

namespace {

constexpr const char* kNotYet = "Lumra Chat cannot do that yet.";

base::Error not_yet() { return base::error(kNotYet); }

}  // namespace

Task<nlohmann::ordered_json> check_for_updates(App) { co_return not_yet(); }

}  // namespace lumra::chat
