#pragma once
// Benches that need addresses of their own (a public site, LAN hosts) re-run
// themselves inside a private user, network and mount namespace made by
// unshare(1), with those addresses on its loopback device. Nothing they do
// leaves the namespace.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "util/program_lookup.hpp"

namespace tq::bench {

// Runs this program again, with its arguments, inside a namespace whose
// loopback device is up and carries `addresses` (CIDR), with `flag` set
// there. Returns only when that could not start: the exit code.
inline int rerun_in_private_network(int argc, char** argv, const char* flag,
                                    const std::vector<std::string>& addresses) {
    auto unshare = util::find_program("unshare");
    auto ip = util::find_program("ip");
    // iproute2 lives in sbin, often outside an ordinary user's PATH.
    if (!ip) ip = util::find_program_in("ip", {"/usr/sbin", "/sbin"});
    if (!unshare || !ip) {
        std::cerr << "unshare (util-linux) and ip (iproute2) are needed\n";
        return 1;
    }
    std::string script = "\"$TQ_IP\" link set lo up";
    for (const auto& a : addresses) script += " && \"$TQ_IP\" addr add " + a + " dev lo";
    script += " && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {unshare->string(),
                                     "-Urnm",
                                     "sh",
                                     "-c",
                                     script,
                                     std::filesystem::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ::setenv("TQ_IP", ip->c_str(), 1);
    ::setenv(flag, "1", 1);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(unshare->c_str(), raw.data());
    std::perror("unshare");
    return 1;
}

}  // namespace tq::bench
