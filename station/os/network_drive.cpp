// The decisions of on_network_drive that need no system call, shared by both systems.
#include <cstdint>
#include <string>

#include "station/os/files.h"

namespace station::os {

const char *network_file_system(uint64_t type) {
    // Linux's magic numbers of the file systems whose files live on another machine.
    switch (type) {
        case 0x6969:
            return "NFS";
        case 0x517B:
            return "SMB";
        case 0xFF534D42:
            return "CIFS";
        case 0xFE534D42:
            return "SMB2";
        case 0x5346414F:
        case 0x6B414653:
            return "AFS";
        case 0x73757245:
            return "Coda";
        case 0x00C36400:
            return "Ceph";
        case 0x564C:
            return "NCP";
        default:
            return nullptr;
    }
}

bool is_unc_path(const std::string &path) {
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() < 3 || !sep(path[0]) || !sep(path[1]))
        return false;
    // \\?\ and \\.\ name a path of the system's own namespace: a UNC one only as \\?\UNC\.
    if ((path[2] == '?' || path[2] == '.') && (path.size() == 3 || sep(path[3]))) {
        const std::string rest = path.substr(4);
        return rest.size() > 4 &&
               (rest.compare(0, 3, "UNC") == 0 || rest.compare(0, 3, "unc") == 0) && sep(rest[3]);
    }
    return !sep(path[2]);
}

}  // namespace station::os
