// Native message dialogs for the update routines, shown from the main thread without blocking
// anyone, and the application restart after an installation.
#pragma once

#include "base/app_handle.hpp"

namespace lumra::shell {

// Registers the dialogs and the restart with `app` as managed state (updates::MessageDialogs and
// updates::AppRestart). Call once, before the application runs.
void register_update_dialogs(base::AppHandle& app);

}  // namespace lumra::shell
