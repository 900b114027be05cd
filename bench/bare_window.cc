/* A bare WebKitGTK window, built from the same toolkit as the program, for
   window_bench.py to set beside it.

     bare_window [--cpu] PAGE_HTML_FILE
                                     shows that page in a 960 x 720 window;
                                     --cpu paints it on the CPU, as the
                                     program does, instead of the toolkit's
                                     default (compositing through GL)
     bare_window --probe X Y RRGGBB TIMEOUT_MS
                                     watches the screen's pixel at X, Y until
                                     it has that colour; prints the
                                     milliseconds (CLOCK_MONOTONIC) at which it
                                     was first seen, or exits 1 at the timeout
     bare_window --shot FILE.png     saves the screen's top-left 960 x 720 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int probe(int x, int y, const char* hex, long timeout_ms) {
  unsigned want = (unsigned)strtoul(hex, NULL, 16);
  GdkWindow* root = gdk_get_default_root_window();
  long long end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(root, x, y, 1, 1);
    if (pixel) {
      const guchar* p = gdk_pixbuf_read_pixels(pixel);
      unsigned got = ((unsigned)p[0] << 16) | ((unsigned)p[1] << 8) | p[2];
      g_object_unref(pixel);
      if (got == want) {
        printf("%lld\n", now_ms());
        return 0;
      }
    }
    g_usleep(5000);
  }
  return 1;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc == 6 && g_str_equal(argv[1], "--probe"))
    return probe(atoi(argv[2]), atoi(argv[3]), argv[4], atol(argv[5]));
  if (argc == 3 && g_str_equal(argv[1], "--shot")) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 960, 720);
    return shot && gdk_pixbuf_save(shot, argv[2], "png", NULL, NULL) ? 0 : 1;
  }
  int cpu = argc == 3 && g_str_equal(argv[1], "--cpu");
  if (argc != 2 && !cpu) {
    fprintf(stderr,
            "usage: bare_window [--cpu] PAGE_HTML_FILE | --probe X Y RRGGBB TIMEOUT_MS"
            " | --shot FILE\n");
    return 2;
  }
  const char* page = argv[argc - 1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 720);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  if (cpu)
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  char* uri = g_filename_to_uri(page, NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_main();
  return 0;
}
