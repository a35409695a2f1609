// quorvane: every role of the network in one program.
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"quorvane: train and serve large language models on many machines"};
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
