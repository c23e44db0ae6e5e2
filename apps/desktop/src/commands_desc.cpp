#include "commands_desc.hpp"

namespace corvane_desktop::commands {

quarn_core::Result<std::uint64_t> batch_set_description(const CommandContext& ctx, std::vector<KeyTriple> items,
                                                        bool overwrite) {
    return ctx.state.repo->batch_set_description(quarn_core::to_keyed_items(std::move(items)), overwrite);
}

}  // namespace corvane_desktop::commands
