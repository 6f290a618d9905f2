// A station built without libpq (Windows): PostgreSQL URLs are refused with the reason.
#include "station/records/db.h"

namespace station {

namespace {

const char kNoPostgres[] =
    "this station is built without PostgreSQL: keep the records in an SQLite file";

}  // namespace

bool postgres_available() {
    return false;
}

bool check_postgres_url(const std::string &, std::string *error) {
    *error = kNoPostgres;
    return false;
}

std::unique_ptr<Db> open_postgres(const std::string &, int, PgConnect *status, std::string *error) {
    *status = PgConnect::kRefused;
    *error = kNoPostgres;
    return nullptr;
}

}  // namespace station
