// invoke_dispatch: selects one of the 22 commands by name, decodes its arguments and runs it
// at once or as a task on the runtime; the answer or the rejection goes to the call's reply.
#pragma once

#include <string_view>
#include <vector>

#include "base/invocation.hpp"

namespace lumra::chat {

// True when the name is one of the commands: the invocation has been taken over and is
// answered (before the return for a command that runs at once, when the task ends for the
// others). False: the invocation was dropped unanswered and the shell rejects it as unknown.
bool invoke_dispatch(base::Invocation inv);

// The command names in table order, and whether each runs as a task.
struct CommandInfo {
  std::string_view name;
  bool task;
};
std::vector<CommandInfo> command_list();

}  // namespace lumra::chat
