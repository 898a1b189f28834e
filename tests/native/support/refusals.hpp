// The shell's refusal texts as listed in src/shell/refusals.json, the list the page's tests
// read too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumra::testing {

struct ListedRefusal {
  std::string from;  // "bridge", "shell_api" or "dispatcher"
  std::string text;  // a name in braces stands for text the call supplies
};

const std::vector<ListedRefusal>& listed_refusals();

// The listed pattern `text` matches, or empty when none does.
std::string listed_refusal_for(std::string_view text);

}  // namespace lumra::testing
