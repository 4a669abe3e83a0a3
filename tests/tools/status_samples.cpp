// Writes the status file of each sample state into a folder, for the schema check.

#include "support/status_samples.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: status_samples FOLDER\n";
        return 2;
    }
    for (const auto& [name, sample] : fixtures::status_samples()) {
        std::ofstream out(std::string(argv[1]) + "/" + name + ".json", std::ios::binary);
        out << formats::status_json(sample.first, sample.second);
        if (!out) {
            std::cerr << "cannot write " << name << "\n";
            return 1;
        }
    }
    return 0;
}
