// The `config` command: where the page is connected and what this build offers.
#include <string>

#include "chat/commands.hpp"
#include "chat/rediscover.hpp"
#include "chat/server_address.hpp"

namespace lumra::chat {

Task<nlohmann::ordered_json> config(App app, Chat chat) {
  // Whether the server moved does not matter here: the answer reads the server afterwards.
  (void)co_await rediscover_blocking(app->runtime(), chat);

  const base::Url& base = chat->base;
  // Members in ascending order of their keys.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["api"] = current_server(*chat).href();
  answer["base"] = base.href();
  answer["device_kind"] = "computer";
  answer["environment"] = server_label(base);
  answer["origin"] = origin_text(base);
  answer["platform"] = "linux";
  answer["signed_in"] = current_token(*chat).has_value();
  // Only when there is something to say: why this device starts signed out.
  if (std::string reason = chat->signed_out_reason(); !reason.empty()) answer["signed_out_reason"] = reason;
  answer["updates"] = true;
  answer["version"] = app->package_version();
  co_return answer;
}

}  // namespace lumra::chat
