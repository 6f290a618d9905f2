// A build without Qpid Proton: amqp:// and amqps:// are refused with a clear reason.
#include "station/mes/cfx_adapter.h"

namespace station {

bool mes_amqp_available() {
    return false;
}

std::unique_ptr<MesAdapter> make_cfx_adapter(const MesConfig &, std::string *error) {
    *error = "--mes: this station was built without AMQP";
    return nullptr;
}

}  // namespace station
