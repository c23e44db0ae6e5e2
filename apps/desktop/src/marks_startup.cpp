/*
 * Clears the audition history at startup unless the HISTORY_AUTO_CLEAR_PREF pref is "0". If the
 * prefs cannot be read, the history is cleared anyway, and a failed clear is only printed to err.
 */
#include "corvane_desktop/marks_startup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/marks_texts.hpp"

namespace corvane_desktop {

void clear_history_at_start(quarn_core::Repository& repo, std::FILE* err) {
    auto prefs = repo.prefs_all();
    const bool keep = prefs && std::ranges::any_of(*prefs, [](const auto& kv) {
                          return kv.first == HISTORY_AUTO_CLEAR_PREF && kv.second == "0";
                      });
    if (keep) return;
    if (auto cleared = repo.clear_audition_history(); !cleared) {
        fmt::print(err, "{}\n",
                   fmt::format(fmt::runtime(quarn_core::marks::HISTORY_CLEAR_AT_START_FAILED), cleared.error().display()));
        std::fflush(err);
    }
}

}  // namespace corvane_desktop
