#include "corvane_desktop/app_state.hpp"

#include <bit>

#include "xdg_dir.hpp"

namespace corvane_desktop {

std::filesystem::path app_data_dir() { return detail::xdg_folder("XDG_DATA_HOME", ".local/share", "Corvane"); }

AudioBridge AudioBridge::spawn([[maybe_unused]] const std::optional<std::string>& output_device) {
    auto [tx, rx] = make_channel<AudioCmd>();
    // The audio thread "corvane-audio" takes `rx` and `output_device` once the playback
    // engine exists; until then the receiver is dropped here and every send fails, as it
    // does after the audio thread has ended.
    return AudioBridge{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(std::bit_cast<std::uint64_t>(0.0)),
                       std::make_shared<Mutex<std::vector<float>>>(),
                       std::make_shared<Mutex<std::vector<EngineStatus>>>()};
}

}  // namespace corvane_desktop
