// The settings: each a whole number in decimal, nothing around it, within
// its range; the bounds on processes and waiting connections within what
// the cgroup and the limits leave.
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

#include "log.h"

namespace {

settings current = [] {
    settings s {};
    for (std::size_t i = 0; i < setting_count; ++i)
        s.values[i] = settings_table[i].fallback;
    return s;
}();

// The digits of text as a number; false for anything else, or past most.
bool parse(const char* text, std::uint32_t most, std::uint32_t& value, setting_fault& fault)
{
    if (*text == '\0') {
        fault = setting_fault::not_a_number;
        return false;
    }
    std::uint64_t n = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            fault = setting_fault::not_a_number;
            return false;
        }
        n = n * 10 + static_cast<std::uint64_t>(*text - '0');
        if (n > most) {
            fault = setting_fault::out_of_range;
            return false;
        }
    }
    value = static_cast<std::uint32_t>(n);
    return true;
}

// The most a bound may be for the room the system leaves (0: no limit
// there).
std::uint64_t allowed_by(setting s, const setting_room& room)
{
    if (s == setting::most_processes)
        return room.processes;
    if (s == setting::most_waiting && room.descriptors != 0)
        return room.descriptors > settings_spare_descriptors
            ? room.descriptors - settings_spare_descriptors
            : 1;
    return 0;
}

// A file's first line as a number: "max" (or a missing file) is none.
std::uint64_t number_in(const char* path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the C library's own interface
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::array<char, 64> text {};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    std::uint64_t value = 0;
    for (ssize_t i = 0; i < n && text[static_cast<std::size_t>(i)] >= '0'
         && text[static_cast<std::size_t>(i)] <= '9';
         ++i)
        value = value * 10 + static_cast<std::uint64_t>(text[static_cast<std::size_t>(i)] - '0');
    return value;
}

// The processes this process's cgroup leaves room for: its pids.max less
// those in it now (this one among them); 0 for no limit. The pids
// controller's line of /proc/self/cgroup names the cgroup: "N:pids:/PATH"
// on the first hierarchy, else the unified one's "0::/PATH".
std::uint64_t cgroup_room()
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the C library's own interface
    const int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::array<char, 1024> text {};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    // By pointers: the release's C++ library is headers alone, and the
    // checked forms of string_view would need its exceptions.
    const char* at = text.data();
    const char* const end = text.data() + (n > 0 ? n : 0);
    std::string_view root;
    std::string_view path;
    while (at < end) {
        const char* const line_end = std::find(at, end, '\n');
        const char* const first = std::find(at, line_end, ':');
        const char* const second
            = first == line_end ? line_end : std::find(first + 1, line_end, ':');
        if (second != line_end) {
            const std::string_view controllers(
                first + 1, static_cast<std::size_t>(second - first - 1));
            const std::string_view hierarchy(at, static_cast<std::size_t>(first - at));
            const std::string_view named(
                second + 1, static_cast<std::size_t>(line_end - second - 1));
            if (controllers == "pids") {
                root = "/sys/fs/cgroup/pids";
                path = named;
                break;
            }
            if (controllers.empty() && hierarchy == "0") {
                root = "/sys/fs/cgroup";
                path = named;
            }
        }
        at = line_end + 1;
    }
    std::array<char, 1200> file {};
    if (root.empty() || root.size() + path.size() + 16 > file.size())
        return 0;
    std::copy(root.begin(), root.end(), file.begin());
    std::copy(path.begin(), path.end(), file.begin() + static_cast<std::ptrdiff_t>(root.size()));
    char* const name_end = file.data() + root.size() + path.size();
    std::copy_n("/pids.max", 10, name_end);
    const std::uint64_t most = number_in(file.data());
    if (most == 0)
        return 0;
    std::copy_n("/pids.current", 14, name_end);
    const std::uint64_t now = number_in(file.data());
    return most > now ? most - now : 1;
}

setting_room system_room()
{
    setting_room room {};
    room.processes = cgroup_room();
    if (room.processes > settings_other_processes - 1)
        room.processes -= settings_other_processes - 1;
    rlimit limit {};
    if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t by_user = limit.rlim_cur > settings_other_processes
            ? limit.rlim_cur - settings_other_processes
            : 1;
        room.processes = room.processes == 0 ? by_user : std::min(room.processes, by_user);
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY)
        room.descriptors = limit.rlim_max;
    return room;
}

}  // namespace

settings_outcome settings_from(
    const std::array<const char*, setting_count>& values, const setting_room& room)
{
    settings_outcome outcome {};
    for (std::size_t i = 0; i < setting_count; ++i) {
        const setting_rule& rule = settings_table[i];
        const auto which = static_cast<setting>(i);
        std::uint32_t value = rule.fallback;
        if (values[i] != nullptr) {
            setting_fault fault = setting_fault::none;
            if (!parse(values[i], rule.most, value, fault) || value < rule.least) {
                outcome.fault_at = which;
                outcome.fault = fault == setting_fault::none ? setting_fault::out_of_range : fault;
                return outcome;
            }
        }
        const std::uint64_t allowed = allowed_by(which, room);
        if (allowed != 0 && value > allowed) {
            if (values[i] != nullptr) {
                outcome.fault_at = which;
                outcome.fault = setting_fault::past_the_system;
                outcome.allowed = allowed;
                return outcome;
            }
            value = static_cast<std::uint32_t>(allowed);
            outcome.lowered = true;
        }
        outcome.in_force.values[i] = value;
    }
    // Spare processes beyond the bound would never all be there.
    auto& spare = outcome.in_force.values[static_cast<std::size_t>(setting::spare_processes)];
    spare = std::min(spare, setting_value(outcome.in_force, setting::most_processes));
    return outcome;
}

bool settings_read(settings& in_force, bool& lowered)
{
    std::array<const char*, setting_count> values {};
    for (std::size_t i = 0; i < setting_count; ++i)
        values[i] = std::getenv(settings_table[i].name.data());
    const settings_outcome outcome = settings_from(values, system_room());
    if (outcome.fault != setting_fault::none) {
        const setting_rule& rule = settings_table[static_cast<std::size_t>(outcome.fault_at)];
        log_begin();
        log_text(rule.name);
        log_text("=");
        log_text(values[static_cast<std::size_t>(outcome.fault_at)]);
        if (outcome.fault == setting_fault::past_the_system) {
            log_text(": more than the ");
            log_number(outcome.allowed);
            log_text(" ");
            log_text(rule.meaning);
            log_text(" the system leaves room for");
        } else {
            log_text(": not a whole number of ");
            log_text(rule.meaning);
            log_text(" from ");
            log_number(rule.least);
            log_text(" to ");
            log_number(rule.most);
        }
        log_end();
        return false;
    }
    current = outcome.in_force;
    in_force = current;
    lowered = outcome.lowered;
    return true;
}

const settings& settings_now()
{
    return current;
}
