// The scripted stand-in as a program, for tests that drive the application as a process:
//
//   fake_ptsl_server ADDRESS SCRIPT [RECORD]
//
// SCRIPT is a JSON object from command ids to a reply object (the answer to every request)
// or an array of them (answered in turn). The program prints "listening PORT" (or "cannot
// listen on ADDRESS" and exits 2), serves until its standard input ends, then writes every
// request it received to RECORD as JSON lines ({"command", "session_id", "body"}).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_ptsl.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: fake_ptsl_server ADDRESS SCRIPT [RECORD]\n";
        return 64;
    }
    std::ifstream script_in(argv[2]);
    std::stringstream text;
    text << script_in.rdbuf();
    auto script = nlohmann::json::parse(text.str(), nullptr, false);
    if (!script.is_object()) {
        std::cerr << "the script is not a JSON object\n";
        return 64;
    }

    auto fake = quarn_ptsl::fake::FakePtsl::start(argv[1]);
    if (!fake) {
        std::cout << "cannot listen on " << argv[1] << std::endl;
        return 2;
    }
    for (const auto& [key, value] : script.items()) {
        const int command = std::stoi(key);
        if (value.is_array())
            for (const auto& r : value) fake->queue(command, quarn_ptsl::fake::Reply::from_json(r));
        else
            fake->set(command, quarn_ptsl::fake::Reply::from_json(value));
    }
    std::cout << "listening " << fake->port() << std::endl;

    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    fake->shutdown();
    if (argc > 3) {
        std::ofstream record(argv[3], std::ios::trunc);
        for (const auto& r : fake->requests())
            record << nlohmann::json{{"command", r.command}, {"session_id", r.session_id}, {"body", r.body}}.dump()
                   << '\n';
    }
    return 0;
}
