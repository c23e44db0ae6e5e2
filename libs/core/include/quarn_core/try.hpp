// Early-return helpers for std::expected chains (GCC statement expressions).
#pragma once

#include <expected>
#include <utility>

// Evaluates to the value of an expected, or returns its error from the enclosing function.
#define QC_TRY(expr)                                                             \
    ({                                                                           \
        auto&& qc_try_r_ = (expr);                                               \
        if (!qc_try_r_) return std::unexpected(std::move(qc_try_r_).error());    \
        std::move(*qc_try_r_);                                                   \
    })

// For expected<void, E> (or when the value is not needed).
#define QC_CHECK(expr)                                                           \
    do {                                                                         \
        auto&& qc_chk_r_ = (expr);                                               \
        if (!qc_chk_r_) return std::unexpected(std::move(qc_chk_r_).error());    \
    } while (0)
