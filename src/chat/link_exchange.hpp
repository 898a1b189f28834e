// The device link exchange (`link_finish`) and sign-out: the pieces that can be checked on
// their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/api_call.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

inline constexpr std::string_view kSignInUnfinished = "Sign-in did not finish. Try again.";

// {"code":...,"device_name":...,"verifier":...}, compact, the values as they are.
std::string link_exchange_body(std::string_view code, std::string_view device_name, std::string_view verifier);

// The session in an exchange answer, or the rejection text for it.
base::Result<Session> session_from_exchange(const HttpReply& reply);

}  // namespace lumra::chat
