// Places every control of a tree:
//   - the root ("Window") fills its "size";
//   - a Box (and any other control) places each child inside its padding,
//     by its margin, with its fixed width and height or stretched, aligned
//     by "halign"/"valign";
//   - an HBox or VBox lays its children out in sequence: fixed sizes first,
//     the rest shared among the stretched ones;
//   - a "float" child sits at its "pos" (l,t,r,b from the parent's corner)
//     on top of the others, whatever the parent's kind.
// Hidden children take no room in a sequence but get a place all the same.
#pragma once

#include "sorvel/skin/control.hpp"

namespace sorvel::skin {

void lay_out(Control& root);

}  // namespace sorvel::skin
