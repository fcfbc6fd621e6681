// Sorvel, the game launcher.
#include <span>

#include "sorvel/engine/shell/embedded_tools.hpp"
#include "sorvel/gtk/startup.hpp"

int main(int argc, char** argv) {
  // The span covers exactly argc pointers, so argv's terminating null stays out of it.
  return sorvel::gtk::RunLauncher(sorvel::engine::embedded_tools_zip(), std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
