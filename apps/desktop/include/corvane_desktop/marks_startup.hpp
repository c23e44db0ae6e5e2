// The audition history's part of start-up: it covers one run unless the user keeps it.
#pragma once

#include <cstdio>

#include "quarn_core/repository.hpp"

namespace corvane_desktop {

// The database preference that keeps the history across runs when it is exactly "0".
inline constexpr std::string_view HISTORY_AUTO_CLEAR_PREF = "ws.history.autoClear";

// Empties the History folder unless the preferences keep it (also when they cannot be
// read). A failure is reported on `err` as one line and start-up goes on.
void clear_history_at_start(quarn_core::Repository& repo, std::FILE* err = stderr);

}  // namespace corvane_desktop
