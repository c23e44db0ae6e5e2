#include "corvane_desktop/app_state.hpp"

#include "home_dir.hpp"

namespace corvane_desktop {

std::filesystem::path app_data_dir() { return detail::home_folder("Library/Application Support/Corvane"); }

}  // namespace corvane_desktop
