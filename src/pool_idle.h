// How many connection processes wait for a connection: a count and a flag
// per process slot, in memory the starter maps before it forks any, so
// that the starter and every connection process see the same. The flag
// keeps the count right whoever changes it: a slot counts once, however
// often it is entered or left.
#pragma once

// Maps the memory, a flag for each of pool_most_processes slots. False
// when it cannot be had.
bool pool_idle_open();

// The slot's process waits for a connection (again).
void pool_idle_enter(int slot);

// The slot's process waits no more: it took a connection, is ending or
// has ended. Returns how many processes still wait.
int pool_idle_leave(int slot);

// How many processes wait.
int pool_idle_count();
