// The FastCGI transport (version 1, responder role): the records of one
// connection, read and written at handover_connection_fd (descriptor.h),
// turned into what the two streams expect of the platform. A request's
// STDIN content is what platform_read returns, each platform_write becomes
// STDOUT content, and the body length is CONTENT_LENGTH as the request's
// params gave it: the POSIX platform's calls hand over to these in a
// connection process. The streams and the page routine run for each
// request exactly as for a CGI request.
#pragma once

#include <csignal>

// The most connections served at once: the platform holds the next one
// back at this bound, and GET_VALUES_RESULT gives it as FCGI_MAX_CONNS
// and FCGI_MAX_REQS (one request per connection at a time).
inline constexpr int fastcgi_connection_bound = 1024;

// Starts a connection afresh: nothing read, no request in progress. Once
// stop is set, a read that waits between two requests gives up, and the
// connection ends there.
void fastcgi_open(const volatile std::sig_atomic_t& stop);

// Reads records, answering management records and refusing what the
// responder does not do, until a request's params are complete. Returns
// true with that request in progress, false when the connection is over
// (its end, a malformed or truncated record, a failed write, or the last
// request answered without FCGI_KEEP_CONN).
bool fastcgi_request_begin();

// Ends the request in progress: what STDOUT content is still held (the
// last record, held back), the empty STDOUT record and END_REQUEST go out
// in one write. Without
// FCGI_KEEP_CONN the rest of the request's STDIN is then read and dropped
// and the connection is over.
void fastcgi_request_end();

// Ends a kept connection after the request just answered: what is left
// of that request's STDIN is read first, as for a connection without
// FCGI_KEEP_CONN, so that the server's last writes (Apache sends STDIN's
// end after the answer) meet an open connection.
void fastcgi_close();

// platform_read for a request: at most size bytes of its STDIN content.
// Returns the number of bytes, 0 once its STDIN has ended, -1 when the
// request was aborted or the connection is over.
int fastcgi_read(unsigned char* bytes, int size);

// platform_write for a request: the bytes as STDOUT content. Returns size,
// or -1 when no one will read them (the request was aborted, the
// connection is over).
int fastcgi_write(const unsigned char* bytes, int size);

// platform_body_length for a request: the value of its first
// CONTENT_LENGTH param, converted as the environment's would be; 0 when
// it has none.
int fastcgi_body_length();
