/* A drag source for the end-to-end checks: shows a small window offering one
 * file as text/uri-list and drags it, with synthetic pointer events, to a
 * point of the screen, where it drops it once the window there has accepted
 * the drag (a loaded machine can take seconds to answer). Then it quits.
 * Usage: drag_source <uri> <target x> <target y> */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <X11/extensions/XTest.h>

enum { SOURCE_X = 1450, SOURCE_Y = 100, STEPS = 40, MAX_WAITS = 75 };

static const char *uri;
static int target_x, target_y;
static Display *dpy;
static int step;
static int waited;
static GdkDragContext *drag;

static void on_begin(GtkWidget *w, GdkDragContext *c, gpointer u) {
  (void)w; (void)u;
  drag = c;
}

static gboolean drive(gpointer u);

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer u) {
  (void)w; (void)e; (void)u;
  g_timeout_add(50, drive, NULL);
  return FALSE;
}

static void on_get(GtkWidget *w, GdkDragContext *c, GtkSelectionData *d, guint info, guint time, gpointer u) {
  (void)w; (void)c; (void)info; (void)time; (void)u;
  gchar *uris[] = {(gchar *)uri, NULL};
  gtk_selection_data_set_uris(d, uris);
}

static gboolean drive(gpointer u) {
  (void)u;
  if (step == 0) {
    XTestFakeMotionEvent(dpy, -1, SOURCE_X, SOURCE_Y, 0);
  } else if (step == 1) {
    XTestFakeButtonEvent(dpy, 1, True, 0);
  } else if (step <= STEPS + 1) {
    int i = step - 1;
    XTestFakeMotionEvent(dpy, -1, SOURCE_X + (target_x - SOURCE_X) * i / STEPS,
                         SOURCE_Y + (target_y - SOURCE_Y) * i / STEPS, 0);
  } else if (step < STEPS + 10) {
    /* Small moves until the target has accepted the drag (75 rounds of 0.4 s at most). */
    XTestFakeMotionEvent(dpy, -1, target_x + (step % 2), target_y, 0);
    if (step == STEPS + 9 && ++waited < MAX_WAITS && !(drag && gdk_drag_context_get_selected_action(drag))) {
      XFlush(dpy);
      step = STEPS + 2;
      return TRUE;
    }
  } else if (step == STEPS + 10) {
    XTestFakeButtonEvent(dpy, 1, False, 0);
  } else if (step > STEPS + 30) {
    gtk_main_quit();
    return FALSE;
  }
  XFlush(dpy);
  step++;
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  gtk_init(&argc, &argv);
  uri = argv[1];
  target_x = atoi(argv[2]);
  target_y = atoi(argv[3]);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  gtk_window_move(GTK_WINDOW(win), SOURCE_X - 100, 0);
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), NULL);
  dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  /* The pointer can only pick the file up once the window is on the screen. */
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
