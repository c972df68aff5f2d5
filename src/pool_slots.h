// What each connection process says of itself to the starter: a page of
// memory per process slot, which the starter and that one process share
// and no other process can write (each connection process unmaps every
// page but its own before it meets a peer). So a process can misstate
// only itself: the starter counts idle processes and times requests from
// these pages, and a process taken over by a request can at worst make
// the starter fork one process more or fewer, never stop it forking or
// fork past its bound.
//
// Beside them, one page every connection process may write: the count of
// idle ones, a hint that wakes the starter early when it runs low, and
// nothing more (the starter counts for itself when it wakes, and wakes
// on its own within a tick).
#pragma once

#include <array>
#include <cstdint>

// What a connection process is doing.
enum class slot_phase : std::uint32_t {
    idle,     // waiting for a connection
    first,    // a new connection, its first request's params not yet in
    request,  // a request, from its first byte to its last answer byte
    between,  // a kept connection between two requests
};

// A process's word: its phase, and how many requests it has begun (a new
// one each time a request's first byte comes, and at each connection).
struct slot_word {
    slot_phase phase;
    std::uint32_t requests;
};

// What the accepting process says of itself, in a page of its own: how
// many connections wait with it, and the peers it refused (the last one's
// address, IPv4 ones IPv4-mapped).
struct accepting_word {
    std::uint32_t waiting;
    std::uint32_t refused;
    std::array<unsigned char, 16> last_refused;
};

// Maps the pages for slots slots, and the accepting process's, in the
// starter before it forks. False when they cannot be had.
bool slots_open(int slots_wanted);

// In the starter: what a slot's process says of itself, and a fresh
// slot's word (idle) before it forks the slot's process.
slot_word slots_word(int slot);
void slots_reset(int slot);

// In a new connection process: unmaps every page but its slot's and the
// hint's. In the accepting process: every page but its own.
void slots_keep(int slot);
void slots_keep_accepting();

// The accepting process's word: said by it, read by the starter.
void slots_say_accepting(const accepting_word& word);
accepting_word slots_accepting();

// In a connection process: says its phase, and with next that a request
// (or connection) has begun. Returns the count of requests begun.
std::uint32_t slots_say(slot_phase phase, bool next);

// The hint: a process's idle count goes up and down by one. leave returns
// how many the hint says are idle now. The starter sets it to its own
// count each time it counts, so that it cannot drift far.
void slots_hint_enter();
int slots_hint_leave();
void slots_hint_set(int idle);
