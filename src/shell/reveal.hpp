// Showing a saved file in the desktop's file manager.
#pragma once

#include <string>

namespace lumra::shell {

// Asks the file manager on the session bus to show `path`; every failure is ignored.
void reveal_in_file_manager(const std::string& path);

}  // namespace lumra::shell
