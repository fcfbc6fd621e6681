// sorvel-standin-build: a new build of the launcher as the self-update's
// tests serve it, carrying none of the launcher's code. It maps a window of
// class "SorvelStandIn"; once that window is up it makes the file that
// "--self-update-started=PATH" names, as a build started by a self-update
// does, and then ends as SORVEL_STANDIN_END says: "abort:S" (SIGABRT S
// seconds later), "exit:N:S" (exit code N S seconds later); unset, it runs
// until its window is closed or it is sent SIGTERM. "hang" makes it a build
// that hangs before its window: it waits for a signal, and shows nothing.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The self-update takes only a program of 64 KiB or more.
volatile const unsigned char kPadding[70000] = {1};

struct End {
  bool abort = false;
  int code = 0;
  unsigned seconds = 0;
  bool set = false;
};

End read_end() {
  End end;
  const char* text = std::getenv("SORVEL_STANDIN_END");
  if (text == nullptr) return end;
  const std::string_view v(text);
  end.set = true;
  if (v.starts_with("abort:")) {
    end.abort = true;
    end.seconds = static_cast<unsigned>(std::atoi(text + 6));
  } else if (v.starts_with("exit:")) {
    char* rest = nullptr;
    end.code = static_cast<int>(std::strtol(text + 5, &rest, 10));
    end.seconds = rest != nullptr && *rest == ':' ? static_cast<unsigned>(std::atoi(rest + 1)) : 0;
  }
  return end;
}

struct Run {
  std::string marker;
  End end;
};

gboolean on_end(gpointer data) {
  const auto* run = static_cast<const Run*>(data);
  if (run->end.abort) std::abort();
  std::_Exit(run->end.code);
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  const auto* run = static_cast<const Run*>(data);
  if (!run->marker.empty()) {
    const int fd = ::open(run->marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid());
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
    }
  }
  if (run->end.set) g_timeout_add_seconds(run->end.seconds, on_end, const_cast<Run*>(run));
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* end = std::getenv("SORVEL_STANDIN_END"); end != nullptr && std::string_view(end) == "hang") {
    for (;;) ::pause();
  }
  Run run{.marker = {}, .end = read_end()};
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kStarted = "--self-update-started=";
    if (std::string_view(argv[i]).starts_with(kStarted)) run.marker = argv[i] + kStarted.size();
  }
  g_set_prgname("SorvelStandIn");
  gdk_set_program_class("SorvelStandIn");
  (void)kPadding[static_cast<unsigned>(argc) % sizeof kPadding];  // kept in the program
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Sorvel (stand-in build)");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("a new build of the launcher, standing in"));
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), &run);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
