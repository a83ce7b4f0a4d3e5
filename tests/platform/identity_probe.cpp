// Prints "<program name> <program class> <WM_CLASS name> <WM_CLASS class>" for
// a window realised after set_process_identity(argv[1]) and GTK start-up.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "platform/identity.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tovra::platform::set_process_identity(argv[1]);
  if (!gtk_init_check(&argc, &argv)) return 3;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  XClassHint hint{};
  if (XGetClassHint(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()),
                    GDK_WINDOW_XID(gtk_widget_get_window(window)), &hint) == 0) {
    return 4;
  }
  std::printf("%s %s %s %s\n", g_get_prgname(), gdk_get_program_class(), hint.res_name,
              hint.res_class);
  XFree(hint.res_name);
  XFree(hint.res_class);
  gtk_widget_destroy(window);
  return 0;
}
