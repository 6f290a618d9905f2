// A build without libcurl (Windows): http:// and https:// are refused with a clear reason.
#include "station/mes/http_adapter.h"

namespace station {

bool mes_http_available() {
    return false;
}

std::unique_ptr<MesAdapter> make_http_adapter(const MesConfig &, std::string *error) {
    *error = "--mes: this station was built without HTTP for the MES";
    return nullptr;
}

}  // namespace station
