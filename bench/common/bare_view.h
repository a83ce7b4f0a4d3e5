#pragma once
// A plain WebKit view beside the shell's window, its page loaded from html
// with one script message handler with reply, `handler`: the bare channel
// the benchmarks measure the invoke channel against. The view lives in its
// own top-level window, destroyed with it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tovra::bench {

using BareMessage = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                 gpointer);

struct BareView {
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
};

inline BareView open_bare_view(const char* handler, BareMessage on_message, gpointer data,
                               const std::string& html) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), data);
  BareView bare;
  bare.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bare.window), 320, 240);
  gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.view));
  gtk_widget_show_all(bare.window);
  webkit_web_view_load_html(bare.view, html.c_str(), "https://bare.invalid/");
  return bare;
}

}  // namespace tovra::bench
