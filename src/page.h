// The page routine: writes the whole response for one request.
#pragma once

namespace page {

// Reads the request through the request stream and writes the page through
// the response stream. The arguments are the process's and are not read.
// Returns 0.
int main(int argc, char** argv, char** envp);

}  // namespace page
