// The first run's disk picker: a folder chooser over the launcher's window.
#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace sorvel::gtk {

// The chosen folder's path, or empty when cancelled.
[[nodiscard]] std::string ChooseInstallFolder(GtkWindow* owner, const std::string& title);

}  // namespace sorvel::gtk
