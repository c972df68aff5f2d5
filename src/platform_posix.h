// What the POSIX platform offers beyond platform.h: the FastCGI route's
// connection processes hand the streams over to the transport.
#pragma once

// From now on the streams' reads, writes and body length are the FastCGI
// connection's (fastcgi.h), not standard input's, output's and the
// environment's: called once, in a connection process, before its first
// request.
void platform_carry_connection();
