// Sorvel, the game launcher.
#include "sorvel/gtk/startup.hpp"

int main() { return sorvel::gtk::RunLauncher(); }
