// The FastCGI route's settings: the bounds on its processes and
// connections, and the deadlines of its requests, each read once from the
// environment at start-up (the service's /etc/default/greet) and checked
// against what the system lets greet have. greet(8) describes each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The settings, by their place in settings_table.
enum class setting {
    most_processes,      // connection processes at most
    spare_processes,     // idle ones kept ready
    first_record,        // seconds a new connection's first record may take
    request,             // seconds a request may take, first byte to last answer byte
    idle,                // seconds a connection may wait, new and silent or kept between requests
    most_waiting,        // connections waiting at most
    retire_connections,  // connections a process serves before it ends
    retire_seconds,      // seconds a process lives before it ends
    stop,                // seconds a stop gives the requests in progress
};
inline constexpr std::size_t setting_count = 9;

struct setting_rule {
    std::string_view name;     // the environment variable
    std::uint32_t fallback;    // its value when the variable is unset
    std::uint32_t least;       // the least it may be
    std::uint32_t most;        // the most it may be
    std::string_view meaning;  // what it counts, for the line that refuses it
};

// Each setting's name, default and range. The deadlines come from what the
// servers send and keep (doc/fastcgi-deadlines.md): they write a request's
// first record at once, nginx and lighttpd hand a request on whole and
// Apache streams the form's largest body within 18 s at the slowest rate
// it lets a client send, and nginx keeps an idle connection 60 s.
inline constexpr std::array<setting_rule, setting_count> settings_table {{
    {"GREET_MAX_PROCESSES", 1024, 1, 65536, "connection processes"},
    {"GREET_SPARE_PROCESSES", 4, 1, 1024, "idle processes"},
    {"GREET_FIRST_RECORD_SECONDS", 10, 1, 3600, "seconds"},
    {"GREET_REQUEST_SECONDS", 60, 1, 3600, "seconds"},
    {"GREET_IDLE_SECONDS", 75, 1, 86400, "seconds"},
    {"GREET_MAX_WAITING", 16384, 1, 1048576, "waiting connections"},
    {"GREET_RETIRE_CONNECTIONS", 100000, 1, 4000000000U, "connections"},
    {"GREET_RETIRE_SECONDS", 3600, 1, 31536000, "seconds"},
    {"GREET_STOP_SECONDS", 1, 1, 3600, "seconds"},
}};

// What the system lets greet have, which the bounds may not pass: 0 for
// no limit.
struct setting_room {
    std::uint64_t processes;    // processes the cgroup and RLIMIT_NPROC leave room for
    std::uint64_t descriptors;  // RLIMIT_NOFILE's hard limit
};

// The settings in force, in table order.
struct settings {
    std::array<std::uint32_t, setting_count> values;
};

// One of them.
inline std::uint32_t setting_value(const settings& in_force, setting which)
{
    return in_force.values[static_cast<std::size_t>(which)];
}

// Why a setting was refused, or none.
enum class setting_fault { none, not_a_number, out_of_range, past_the_system };

struct settings_outcome {
    settings in_force;      // the settings, when fault is none
    setting fault_at;       // the setting refused
    setting_fault fault;    // why
    std::uint64_t allowed;  // for past_the_system: the most the system allows
    bool lowered;           // a default was lowered to what the system allows
};

// The descriptors a process needs beside the connections that wait.
inline constexpr std::uint64_t settings_spare_descriptors = 16;

// The processes greet needs beside its connection processes: the starter
// and the accepting process.
inline constexpr std::uint64_t settings_other_processes = 2;

// The settings from the variables' values in table order (null: unset),
// against the room the system leaves. An unset bound that the system does
// not leave room for is lowered to fit; a set one is refused.
settings_outcome settings_from(
    const std::array<const char*, setting_count>& values, const setting_room& room);

// Reads the settings from the environment and the room from the system;
// lowered says whether a default was lowered to fit. A setting refused is
// said in one line on standard error; returns false then, and greet does
// not start.
bool settings_read(settings& in_force, bool& lowered);

// The settings in force in this process (the starter read them before it
// forked the others).
const settings& settings_now();
