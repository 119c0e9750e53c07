/*
 * Defines two command registrars with empty bodies, so calling them adds nothing.
 */
#include <CLI/CLI.hpp>
#include "cli/command.h"
namespace brisol::cli {
void RegisterMotionCommands(CLI::App&) {}
void RegisterCompletion(CLI::App&) {}
}
