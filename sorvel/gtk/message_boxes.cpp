/*
 * Builds a modal GTK message box from the spec and blocks the caller until the user responds.
 */
#include "sorvel/gtk/message_boxes.hpp"

#include <gtk/gtk.h>

namespace sorvel::gtk {

void GtkMessageBoxes::show(const base::MessageBoxSpec& spec) {
  const GtkMessageType type = spec.icon == base::MessageIcon::kError     ? GTK_MESSAGE_ERROR
                              : spec.icon == base::MessageIcon::kWarning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
  // Passing the text through "%s" keeps a percent sign in it, as in "50% done", from being parsed
  // as a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(owner_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", spec.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), spec.topmost);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Runs a nested main loop, so other handlers can fire meanwhile; closing does not free the
  // dialog, hence the destroy.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace sorvel::gtk
