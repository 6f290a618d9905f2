#include "common/k5_server.h"

int main() {
    return k5_server_main();
}
