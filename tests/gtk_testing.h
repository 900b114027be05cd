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

// A primary click at (x, y) of the web view, as the toolkit delivers one.
inline void click_view(WebKitWebView* view, double x, double y) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = GDK_BUTTON_PRIMARY;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// A key pressed and let go in `toplevel`, as the toolkit delivers one, with
// the modifiers `state` held (Shift+Tab comes as GDK_KEY_ISO_Left_Tab with
// GDK_SHIFT_MASK, on the Tab key's keycode).
inline void press_key(GtkWidget* toplevel, guint keyval,
                      GdkModifierType state = static_cast<GdkModifierType>(0)) {
  GdkDisplay* display = gtk_widget_get_display(toplevel);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint found = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &found);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    if (found > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

}  // namespace testing_support
