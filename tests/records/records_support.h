// What the record tests share: temporary folders, the PostgreSQL cluster that the test run
// started, fresh databases on it, and sample runs.
#pragma once

#include <memory>
#include <string>

#include "station/model/record.h"
#include "station/records/db.h"
#include "station/records/store.h"
#include "tests/support/temp_dir.h"

namespace k5rec {

using k5test::TempDir;

// The socket folder of the cluster the test run started (K5_PG_INFO); empty when none.
std::string pg_socket_dir();
// The URL of a database on a cluster's socket folder.
std::string pg_url(const std::string &socket_dir, const std::string &database,
                   const std::string &user = "postgres");
// A new, empty database on the cluster; its URL. Fails the test when there is no cluster.
std::string fresh_pg_database();
// A connection to a URL, for looking at what the store wrote; fails the test when refused.
std::unique_ptr<station::Db> connect(const std::string &url);

// A private cluster of its own, for a test that stops and starts the server.
class PrivateCluster {
public:
    PrivateCluster();
    ~PrivateCluster();
    bool start();
    bool stop();
    std::string socket_dir() const;

private:
    TempDir dir_;
    std::string info_;
};

// One board run of a plan of three tests, with the given board and outcome.
station::RunRecord sample_run(const std::string &run_id, const std::string &station,
                              const std::string &prod_no, int64_t start_ms);
station::Attempt sample_attempt(int position, int code, int attempt, station::Outcome outcome,
                                int64_t start_ms, const std::string &reason = "");

// The file's bytes ("" when missing).
std::string file_bytes(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// The count of a query's first column.
long long count(station::Db &db, const std::string &sql);

}  // namespace k5rec
