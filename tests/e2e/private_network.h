// A network namespace of the test process's own, for tests that share one process.
#pragma once

namespace k5e2e {

// Moves the process into a network namespace of its own with its loopback up. Root keeps its
// identity (its files and a server's Unix socket stay its own); anyone else maps their own
// user into a user namespace to be allowed one. False where the system allows neither.
bool enter_private_network();

// Where no private namespace can be had: waits for the process's turn on the host's loopback,
// which the test programs that listen on fixed addresses take one at a time (ctest runs them
// side by side), and keeps it until the process ends.
void take_host_loopback();

}  // namespace k5e2e
