// Entry of the simulated hostapd. It takes hostapd's own options; the
// library passes "-B" in the program-name position, so getopt never sees it.
#include "sim_hostapd.hpp"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    qor::sim::hostapd::options opts;
    for (int i = 0; i < argc; ++i) opts.argv.emplace_back(argv[i]);
    int option;
    while ((option = ::getopt(argc, argv, "Bdf:g:hKP:tv")) != -1) {
        switch (option) {
            case 'f':
                opts.log_path = optarg;
                break;
            case 'g':
                opts.global_path = optarg;
                break;
            case 'B':
            case 'd':
            case 'K':
            case 't':
            case 'P':
                break;
            default:
                std::fprintf(stderr, "usage: hostapd [-B] [-f log] -g global\n");
                return 1;
        }
    }
    if (opts.global_path.empty()) {
        std::fprintf(stderr, "sim_hostapd: -g is required\n");
        return 1;
    }
    qor::sim::hostapd::register_standard_commands();
    qor::sim::hostapd::simulator sim(std::move(opts));
    return sim.run();
}
