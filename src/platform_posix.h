// What the two files of the POSIX platform layer share: the streams'
// calls (platform_posix.cpp) and the FastCGI route's accepting process
// (platform_fastcgi.cpp).
#pragma once

// Called in a FastCGI connection's process: the streams' reads, writes
// and environment are the transport's from then on.
void posix_enter_connection();

#if defined(__linux__) && defined(GREET_CONFINE)
// Closes every descriptor from first on.
void posix_close_from(unsigned first);
#endif
