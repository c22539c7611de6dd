// The engine's own default maps, as inputs for the tests of the stages that work on them.
#ifndef TESTS_ENGINE_MAPS_H
#define TESTS_ENGINE_MAPS_H

#include "mapdef.h"
#include "status.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What a status says: nothing for success, else its words.
inline std::string said(const map_status &status)
{
    char words[300];
    word_map_status(&status, nullptr, nullptr, words, sizeof words);
    return words;
}

inline std::unique_ptr<map_plan> plan_of(const map_def &d, int top)
{
    std::unique_ptr<map_plan> plan(new map_plan);
    plan_map(&d, top, plan.get());
    return plan;
}

// The samples of a rows x cols window from (y0, x0), made in one call.
inline std::vector<std::uint16_t> window(const map_plan *plan, std::int64_t y0, std::int64_t rows, std::int64_t x0,
                                         std::int64_t cols)
{
    std::vector<std::uint16_t> out(static_cast<std::size_t>(rows * cols));
    map_scratch *s = create_map_scratch();
    fill_map_rows(plan, y0, rows, x0, cols, out.data(), cols, s);
    free_map_scratch(s);
    return out;
}

// The 16-bit map of side n (the default layers of 4 seed cells) of seed.
inline std::vector<std::uint16_t> noise_map(std::int64_t n, std::uint64_t seed)
{
    const map_def def = {n, 4, count_octaves(n, 4), 0.5, seed};
    const auto plan = std::make_unique<map_plan>();
    plan_map(&def, 65535, plan.get());
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n * n));
    map_scratch *s = create_map_scratch();
    fill_map_rows(plan.get(), 0, n, 0, n, out.data(), n, s);
    free_map_scratch(s);
    return out;
}

#endif
