// updater-publish: makes and checks what a deployment's download server
// holds.
#include "tools/publish/commands.hpp"

int main(int argc, char** argv) { return updater::publish::run_command(argc, argv); }
