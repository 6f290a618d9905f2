// A network of the test program's own, and the loopback addresses of a line's boards on it.
// Every test program that starts servers on fixed ports (k5_sim on 36001, a broker) runs in a
// network namespace of its own where the system allows it, so that no two programs meet.
#pragma once

#include <string>

namespace k5test {

// Moves the process into a network namespace of its own with its loopback up. Root keeps its
// identity (its files and a server's Unix socket stay its own); anyone else maps their own
// user into a user namespace to be allowed one. False where the system allows neither.
bool enter_private_network();

// Where no private namespace can be had: waits for the process's turn on the host's loopback,
// which the test programs that listen on fixed ports take one at a time (ctest runs them side
// by side), and keeps it until the process ends.
void take_host_loopback();

// Moves the process, already in a network of its own, into a fresh one beside it with its
// loopback up: for a program that gives each of its tests a network of its own.
bool enter_fresh_network();

// The loopback address of board `n` of a line: 127.0.1.N for N below 256, and 127.0.M.N for
// board 256 * M + N, so that tests sharing one loopback give their boards addresses apart and
// never meet the ports an earlier test's boards left behind.
std::string board_address(int n);

}  // namespace k5test
