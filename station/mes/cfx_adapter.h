// The MES over AMQP 1.0 with the factory's JSON messages: what make_mes_adapter needs of it.
#pragma once

#include <memory>
#include <string>

#include "station/mes/mes.h"

namespace station {

// Null with the reason where this build has no AMQP or the URL cannot be used.
std::unique_ptr<MesAdapter> make_cfx_adapter(const MesConfig &config, std::string *error);

}  // namespace station
