// The MES over HTTP/JSON (libcurl on Linux, WinHTTP on Windows): what make_mes_adapter needs.
#pragma once

#include <memory>
#include <string>

#include "station/mes/mes.h"

namespace station {

// Whether this build has the MES over HTTP.
bool mes_http_available();
// The adapter of an http:// or https:// URL; null with the reason where this build has none.
std::unique_ptr<MesAdapter> make_http_adapter(const MesConfig &config, std::string *error);

}  // namespace station
