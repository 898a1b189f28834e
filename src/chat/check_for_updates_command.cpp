// The check_for_updates command: one interactive update check, answered with null once the
// check has ended, whatever it found; the outcome reaches the user through native dialogs.
#include "chat/commands.hpp"
#include "updates/state.hpp"

namespace lumra::chat {

Task<nlohmann::ordered_json> check_for_updates(App app) {
  co_await updates::run_update_check(app, true);
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace lumra::chat
