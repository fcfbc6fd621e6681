// sorvel-demo-game: the game program of the launcher's tests and demo. It
// notes how it was started in demo_game.log in its working folder (and on
// standard output), shows a small window when a display answers, and runs
// until that window is closed or it is sent SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  char cwd[PATH_MAX] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const std::string line = "started " + args + " cwd=" + cwd + "\n";
  if (std::FILE* log = std::fopen("demo_game.log", "a")) {
    std::fputs(line.c_str(), log);
    std::fclose(log);
  }
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  if (gtk_init_check(&argc, &argv)) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ("Lineage II (demo) " + args).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 270);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new(("Lineage II (demo)\n" + args).c_str()));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
  }
  // No display: wait for SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}
