// Texts of the browse commands that the front end shows.
#pragma once

#include <string_view>

namespace corvane_desktop {

// The catalogue-roots task ended abnormally; {} is the runtime's failure text.
inline constexpr std::string_view CATALOG_ROOTS_TASK_FAILED = "资料库目录任务失败：{}";

}  // namespace corvane_desktop
