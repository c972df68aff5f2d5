// What the two files of the POSIX platform layer share: the streams'
// calls (platform_posix.cpp) and the FastCGI route's accepting process
// (platform_fastcgi.cpp).
#pragma once

#include <cstddef>

// Called in a FastCGI connection's process: the streams' reads, writes
// and environment are the transport's from then on.
void posix_enter_connection();

#if defined(__linux__) && defined(GREET_CONFINE)
// Closes every descriptor from first on.
void posix_close_from(unsigned first);

// One call a filter allows: its number (this build's architecture's), on
// any descriptor or only with fd as its first argument.
constexpr int posix_any_fd = -1;
struct posix_rule {
    int call;  // the system call's number
    int fd;    // the descriptor it must name first, or posix_any_fd
};

// Lets the process make only the calls the count rules allow from now on:
// any other call, one with another first descriptor than its rule names,
// or one numbered for another architecture, ends the process. It needs
// no_new_privs. Returns false when the kernel refuses the filter (or there
// are more than 16 rules).
bool posix_filter(const posix_rule* rules, std::size_t count);
#endif
