#pragma once
// The named message boxes: each name gives a new box with its own preset text and buttons.

#include <QString>

#include "FormMessageBox.h"

namespace Quelmar {

class TContainer;

class TAppDialogs {
public:
    // Registers the boxes in the container, builds it, and keeps it for Get.
    static void RegisterDialogs(TContainer& container);
    // A new box of that name; the empty name gives "dlgMessage". A name never registered raises the
    // container's resolution error. The box is deleted when its last reference goes.
    static IMessageBoxPtr Get(const QString& name = QString());
};

} // namespace Quelmar
