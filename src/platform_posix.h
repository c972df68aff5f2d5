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

// Lets the process make only the count system calls numbered in calls
// (this build's architecture's numbers) from now on: any other call, or
// one numbered for another architecture, ends the process. It needs
// no_new_privs. Returns false when the kernel refuses the filter.
bool posix_filter(const int* calls, std::size_t count);
#endif
