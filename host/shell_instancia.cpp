#include "shell_instancia.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "instancia.hpp"

namespace kelvora {

namespace {

// Held until the process ends.
TravaPasta* trava = nullptr;
int aviso = -1;

gboolean ao_aviso(gint fd, GIOCondition, gpointer dados) {
  // Each knock is one connection; what it says does not matter.
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    ::close(c);
  }
  GtkWindow* janela = GTK_WINDOW(dados);
  gtk_window_deiconify(janela);
  gtk_window_present(janela);
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::optional<int> tomar_instancia() {
  auto tomada = travar_pasta_dados();
  if (tomada) {
    trava = new TravaPasta(std::move(*tomada));
    if (trava->tomada()) aviso = ouvir_avisos();
    return std::nullopt;
  }
  if (avisar_primeira()) return 0;
  std::fprintf(stderr, "%s\n", MSG_JA_ABERTO);
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                        MSG_JA_ABERTO);
  gtk_window_set_title(GTK_WINDOW(d), "Kelvora");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return 1;
}

void atender_instancias(GtkWindow* janela) {
  if (aviso >= 0) g_unix_fd_add(aviso, G_IO_IN, &ao_aviso, janela);
}

}  // namespace kelvora
