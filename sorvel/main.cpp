// Sorvel, the game launcher.
#include "sorvel/engine/shell/embedded_tools.hpp"
#include "sorvel/gtk/startup.hpp"

int main() { return sorvel::gtk::RunLauncher(sorvel::engine::embedded_tools_zip()); }
