// What /proc shows of a process: see proc.h.
#include "proc.h"

#include <array>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace test {

namespace {

std::string process_path(pid_t pid)
{
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid));
}

}  // namespace

std::string status_field(pid_t pid, const std::string& key)
{
    std::ifstream status(process_path(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":\t", 0) == 0)
            return line.substr(key.size() + 2);
    }
    return "";
}

int seccomp_mode(pid_t pid)
{
    const std::string mode = status_field(pid, "Seccomp");
    return mode.empty() ? -1 : std::stoi(mode);
}

std::string blocked_in(pid_t pid)
{
    std::ifstream file(process_path(pid) + "/syscall");
    std::string number;
    std::string first;
    if (!(file >> number))
        return "";
    file >> first;
    return number + " " + first;
}

bool syscall_shown()
{
    return !blocked_in(0).empty();
}

std::map<int, std::string> open_descriptors(pid_t pid)
{
    std::map<int, std::string> fds;
    const std::string path = process_path(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return fds;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::array<char, 256> target {};
        const ssize_t n
            = readlink((path + "/" + entry->d_name).c_str(), target.data(), target.size() - 1);
        fds[std::stoi(entry->d_name)]
            = n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : "";
    }
    closedir(dir);
    return fds;
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string task = std::to_string(pid == 0 ? getpid() : pid);
    std::ifstream list("/proc/" + task + "/task/" + task + "/children");
    for (pid_t child = 0; list >> child;)
        children.push_back(child);
    return children;
}

bool children_shown()
{
    const std::string self = std::to_string(getpid());
    return access(("/proc/" + self + "/task/" + self + "/children").c_str(), R_OK) == 0;
}

std::string descriptor_limit(pid_t pid)
{
    std::ifstream limits(process_path(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            soft += ' ';
            return soft + hard;
        }
    }
    return "";
}

bool expect_confined()
{
    const char* value = std::getenv("GREET_EXPECT_CONFINED");
    if (value != nullptr && *value != '\0')
        return std::string(value) != "0";
    return GREET_CONFINED != 0;
}

}  // namespace test
