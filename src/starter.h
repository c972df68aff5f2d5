// The FastCGI route, for a listening socket as standard input: the
// process the server started becomes the starter, which forks the
// accepting process and the connection processes and never returns.
#pragma once

// Serves the listener at descriptor 0 until the listener accepts no more
// (the process then ends with status 1) or SIGTERM stops it (it ends with
// status 0 once its connections are served). The arguments are handed to
// the page routine in each connection process.
[[noreturn]] void starter_main(int argc, char** argv, char** envp);
