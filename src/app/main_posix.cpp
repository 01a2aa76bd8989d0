/*
 * Drops the program name and returns Main's result as exit code.
 */
#include "app/commands.hpp"

int main(int argc, char** argv) {
  corvane::app::Args args(argv + 1, argv + argc);
  return corvane::app::Main(args);
}
