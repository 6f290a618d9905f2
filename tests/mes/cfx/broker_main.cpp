// The tests of the MES over AMQP run in one process, in a network namespace of its own (so that
// the broker's port mapper and ports are private), sharing one broker started here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/private_network.h"
#include "tests/mes/cfx/broker.h"
#include "tests/support/temp_dir.h"

namespace k5mes {
namespace {

Broker *the_broker = nullptr;

}  // namespace

Broker::Broker(std::string dir) : dir_(std::move(dir)) {
    std::random_device random;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        password_ += hex[random() & 15];
}

Broker::~Broker() {
    stop();
}

bool Broker::start() {
    const std::string password_file = dir_ + "/password";
    std::filesystem::create_directories(dir_);
    { std::ofstream(password_file) << password_ << "\n"; }
    process_ = std::make_unique<k5e2e::Process>(std::vector<std::string>{
        K5_PYTHON, K5_AMQP_BROKER, "--dir", dir_, "--password-file", password_file, "--port",
        std::to_string(port_), "--tls", "--tls-port", std::to_string(tls_port_)});
    if (!process_->wait_for_output("listening on 127.0.0.1:", std::chrono::seconds(180))) {
        error_ = "no broker: " + process_->output();
        process_.reset();
        return false;
    }
    const std::string out = process_->output();
    const size_t at = out.find("listening on 127.0.0.1:");
    port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 23)));
    const std::string tls = "tls on 127.0.0.1:";
    const size_t tls_at = out.find(tls);
    if (tls_at == std::string::npos) {
        error_ = "no TLS listener: " + out;
        return false;
    }
    size_t end = 0;
    tls_port_ = static_cast<uint16_t>(std::stoi(out.substr(tls_at + tls.size()), &end));
    const size_t ca_at = tls_at + tls.size() + end + std::string(", ca ").size();
    ca_file_ = out.substr(ca_at, out.find('\n', ca_at) - ca_at);
    std::fprintf(stderr, "%s", out.c_str());
    return true;
}

void Broker::stop() {
    if (!process_)
        return;
    kill(process_->pid(), SIGTERM);
    if (process_->wait(std::chrono::seconds(90)) < 0) {
        kill(process_->pid(), SIGKILL);
        process_->wait(std::chrono::seconds(10));
    }
    process_.reset();
}

std::string Broker::url() const {
    return "amqp://k5test:" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

std::string Broker::tls_url() const {
    return "amqps://k5test:" + password_ + "@127.0.0.1:" + std::to_string(tls_port_);
}

Broker &broker() {
    return *the_broker;
}

}  // namespace k5mes

int main(int argc, char **argv) {
    // Before GoogleTest takes its flags out of argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    ::testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();
    if (!k5test::enter_private_network()) {
        std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
        k5test::take_host_loopback();
    }
    const k5test::TempDir dir;
    if (dir.path().empty())
        return 1;
    const std::string &base = dir.path();
    // No station started here reads the user's files.
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    int status = 1;
    {
        const auto started = std::chrono::steady_clock::now();
        k5mes::Broker broker(base + "/broker");
        k5mes::the_broker = &broker;
        if (!broker.start()) {
            std::fprintf(stderr, "%s\n", broker.error().c_str());
        } else {
            std::fprintf(
                stderr, "the broker took %.1f s to start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            status = RUN_ALL_TESTS();
        }
    }
    return status;
}
