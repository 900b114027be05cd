// Helpers for the tests that open real GTK windows (header only, so that the
// other test programs need no GTK).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace testing_support {

// The web view inside `widget` (itself included), depth first; null if none.
inline WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The last listed visible top-level window titled `title`; null if none.
inline GtkWindow* find_window(const char* title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title) == 0 &&
        gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

}  // namespace testing_support
