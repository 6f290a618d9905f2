// The private AMQP 1.0 broker that every test of this program shares: it takes many seconds to
// start, so the program starts it once, in a network namespace of the program's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/e2e/process.h"

namespace k5mes {

class Broker {
public:
    explicit Broker(std::string dir);
    ~Broker();
    // True once it takes connections; else why not in error().
    bool start();
    // Stopped in order (its queues and their messages are kept), or started again on its port.
    void stop();
    bool running() const { return process_ != nullptr; }
    uint16_t port() const { return port_; }
    // amqp://USER:PASSWORD@127.0.0.1:PORT
    std::string url() const;
    // The same broker over TLS, amqps://USER:PASSWORD@127.0.0.1:TLS_PORT, its certificate
    // signed by the test CA of ca_file() (kept across a stop and start).
    std::string tls_url() const;
    uint16_t tls_port() const { return tls_port_; }
    const std::string &ca_file() const { return ca_file_; }
    const std::string &error() const { return error_; }

private:
    std::string dir_;
    std::string password_;
    std::unique_ptr<k5e2e::Process> process_;
    uint16_t port_ = 0;
    uint16_t tls_port_ = 0;
    std::string ca_file_;
    std::string error_;
};

// The program's broker.
Broker &broker();

}  // namespace k5mes
