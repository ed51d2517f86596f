#pragma once
// One window per data folder (the lock of instancia.hpp), for the window shell.
#include <gtk/gtk.h>

#include <optional>

namespace kelvora {

// Takes the data folder's lock for the life of the process; call it once GTK is
// initialised and before the window exists. When another launcher holds it, asks
// that one's window to come to the front, or, with no way to, tells the player
// that the launcher is already open; then gives the exit status for this process.
std::optional<int> tomar_instancia();

// From now on a second launcher's request brings `janela` to the front.
void atender_instancias(GtkWindow* janela);

}  // namespace kelvora
