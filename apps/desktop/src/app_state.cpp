#include "corvane_desktop/app_state.hpp"

#include "xdg_dir.hpp"

namespace corvane_desktop {

// Gives the application's data folder by way of the XDG data-home lookup.
std::filesystem::path app_data_dir() { return detail::xdg_folder("XDG_DATA_HOME", ".local/share", "Corvane"); }

}  // namespace corvane_desktop
