// Puts the request stream back in the state of a process that has just
// started, so that one test process or fuzzer can run many requests.
#pragma once

void request_fresh();
