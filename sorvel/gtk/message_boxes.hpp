// Message boxes as GTK dialogs, kept above other windows.
#pragma once

#include "sorvel/base/message_boxes.hpp"

typedef struct _GtkWindow GtkWindow;

namespace sorvel::gtk {

class GtkMessageBoxes final : public base::MessageBoxes {
 public:
  // `owner` may be null (a box without owner).
  explicit GtkMessageBoxes(GtkWindow* owner = nullptr) : owner_(owner) {}
  void set_owner(GtkWindow* owner) { owner_ = owner; }
  void show(const base::MessageBoxSpec& spec) override;

 private:
  GtkWindow* owner_;
};

}  // namespace sorvel::gtk
