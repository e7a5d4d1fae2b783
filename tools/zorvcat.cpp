// zorvcat: a command-line tool in the spirit of nc over ZORV channels.
#include <CLI/CLI.hpp>

#include "demo.h"
#include "exit_codes.h"

int main(int argc, char **argv) {
    CLI::App app{"zorvcat: reliable byte streams over ZORV channels"};
    app.require_subcommand(1);

    DemoOptions demo;
    CLI::App *demoCmd =
        app.add_subcommand("demo", "Two peers in one process over a simulated lossy link");
    demoCmd->add_option("--size", demo.megabytes, "Megabytes to transfer")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    demoCmd->add_option("--loss", demo.loss, "Loss probability per datagram")
        ->check(CLI::Range(0.0, 0.9))
        ->capture_default_str();
    demoCmd->add_option("--dup", demo.duplicate, "Duplication probability")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    demoCmd->add_option("--reorder", demo.reorder, "Reordering probability")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    demoCmd->add_option("--delay", demo.delayMs, "One-way delay in ms")
        ->check(CLI::Range(0u, 2000u))
        ->capture_default_str();
    demoCmd->add_option("--jitter", demo.jitterMs, "Extra random delay in ms")
        ->check(CLI::Range(0u, 2000u))
        ->capture_default_str();
    demoCmd->add_option("--mode", demo.mode, "Session mode (2: fast schedule)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    demoCmd->add_option("--seed", demo.seed, "Seed of the link's random decisions")
        ->capture_default_str();
    demoCmd->add_flag("--progress", demo.progress,
                      "Show the progress line even when not a terminal");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (demoCmd->parsed()) return RunDemo(demo);
    return kExitUsage;
}
