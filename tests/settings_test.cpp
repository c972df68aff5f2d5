// The FastCGI route's settings as they are read: each value's form and
// range, the defaults, and the bounds the system sets on the process and
// waiting bounds, which lower a default and refuse a value set past them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "settings.h"

namespace {

struct settings_case {
    const char* what;
    std::vector<std::pair<setting, const char*>> set;  // the rest unset
    setting_room room;
    setting_fault fault;     // none: accepted
    setting at;              // the setting refused, or the one checked
    std::uint32_t in_force;  // what it is, when accepted
    bool lowered;
};

constexpr setting_room no_limit {0, 0};

TEST(Settings, EachIsAWholeNumberWithinItsRange)
{
    const std::vector<settings_case> cases = {
        {"unset: the default", {}, no_limit, setting_fault::none, setting::most_processes, 1024,
            false},
        {"set", {{setting::request, "30"}}, no_limit, setting_fault::none, setting::request, 30,
            false},
        {"the least", {{setting::spare_processes, "1"}}, no_limit, setting_fault::none,
            setting::spare_processes, 1, false},
        {"below the least", {{setting::most_processes, "0"}}, no_limit, setting_fault::out_of_range,
            setting::most_processes, 0, false},
        {"past the most", {{setting::most_processes, "65537"}}, no_limit,
            setting_fault::out_of_range, setting::most_processes, 0, false},
        {"far past any number", {{setting::idle, "99999999999999999999999"}}, no_limit,
            setting_fault::out_of_range, setting::idle, 0, false},
        {"empty", {{setting::idle, ""}}, no_limit, setting_fault::not_a_number, setting::idle, 0,
            false},
        {"a sign", {{setting::idle, "+5"}}, no_limit, setting_fault::not_a_number, setting::idle, 0,
            false},
        {"spaces", {{setting::idle, " 5"}}, no_limit, setting_fault::not_a_number, setting::idle, 0,
            false},
        {"a unit", {{setting::idle, "5s"}}, no_limit, setting_fault::not_a_number, setting::idle, 0,
            false},
        {"more spare than processes: as many as there may be",
            {{setting::most_processes, "3"}, {setting::spare_processes, "8"}}, no_limit,
            setting_fault::none, setting::spare_processes, 3, false},
        {"the default bound lowered to the processes the system leaves", {}, {493, 0},
            setting_fault::none, setting::most_processes, 493, true},
        {"a bound set past them refused", {{setting::most_processes, "600"}}, {493, 0},
            setting_fault::past_the_system, setting::most_processes, 0, false},
        {"a bound set within them", {{setting::most_processes, "400"}}, {493, 0},
            setting_fault::none, setting::most_processes, 400, false},
        {"the default waiting lowered to the descriptors", {}, {0, 4096}, setting_fault::none,
            setting::most_waiting, 4096 - settings_spare_descriptors, true},
        {"waiting set past the descriptors refused", {{setting::most_waiting, "5000"}}, {0, 4096},
            setting_fault::past_the_system, setting::most_waiting, 0, false},
    };
    for (const settings_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<const char*, setting_count> values {};
        for (const auto& [which, text] : c.set)
            values[static_cast<std::size_t>(which)] = text;
        const settings_outcome outcome = settings_from(values, c.room);
        EXPECT_EQ(outcome.fault, c.fault);
        if (c.fault == setting_fault::none) {
            EXPECT_EQ(setting_value(outcome.in_force, c.at), c.in_force);
            EXPECT_EQ(outcome.lowered, c.lowered);
        } else {
            EXPECT_EQ(outcome.fault_at, c.at);
        }
    }
}

// Every default is within its own range.
TEST(Settings, TheDefaultsAreWithinTheirRanges)
{
    for (const setting_rule& rule : settings_table) {
        EXPECT_GE(rule.fallback, rule.least) << rule.name;
        EXPECT_LE(rule.fallback, rule.most) << rule.name;
    }
}

}  // namespace
