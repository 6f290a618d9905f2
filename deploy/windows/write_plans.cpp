// Writes the station's built-in plans into a folder as TOML files, NAME.toml each, for the
// installer: the texts the station takes by name, to start a plan file of one's own from.
#include <cstdio>
#include <fstream>
#include <string>

#include "station/files/plan_file.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: k5_write_plans FOLDER\n");
        return 2;
    }
    for (const std::string &name : station::builtin_plan_names()) {
        const std::string path = std::string(argv[1]) + "/" + name + ".toml";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << station::builtin_plan_text(name);
        out.close();
        if (!out) {
            std::fprintf(stderr, "k5_write_plans: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
