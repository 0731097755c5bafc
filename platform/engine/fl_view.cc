// The stand-in view: runs a tiny UI program and draws it like an engine would, first frame
// off-screen (so the window can stay hidden until there is something to show), then on screen.
#include <glib/gstdio.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "callback_guard.h"
#include "engine_private.h"
#include "ui_program.h"

namespace {

// The UI program's state; C++ members, so it lives outside the GObject instance.
struct UiState {
  pellark::ui::RequestChannel channel;
  pellark::ui::Identity identity;
  std::string status;
};

// The id of the argument-less "first-frame" signal, set when the class is initialised and emitted
// once per view by first_frame.
guint first_frame_signal = 0;

// A non-negative number of milliseconds from the environment, or `fallback`.
guint env_milliseconds(const char* name, guint fallback) {
  const char* value = g_getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  gchar* end = nullptr;
  guint64 ms = g_ascii_strtoull(value, &end, 10);
  // A trailing non-digit, such as "250ms", gives the fallback. An overflowing number comes back as
  // G_MAXUINT64, which is above G_MAXUINT, so it gives the fallback too.
  if (*end != '\0' || ms > G_MAXUINT) return fallback;
  return static_cast<guint>(ms);
}

}  // namespace

// `frame` is owned and replaced whole by render_frame. `first_frame_source` is the pending timeout
// id, or 0 when there is none. `ui` is allocated in init and deleted only in finalize.
struct _FlView {
  GtkDrawingArea parent_instance;
  FlDartProject* project;
  GdkRGBA background;
  cairo_surface_t* frame;  // the last rendered frame
  guint first_frame_source;
  gboolean first_frame_emitted;
  UiState* ui;
};

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FlView, fl_view, GTK_TYPE_DRAWING_AREA,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(),
                                              fl_view_plugin_registry_iface_init))

// Arguments are bytes, not necessarily UTF-8: quoted as JSON, with U+FFFD for invalid bytes.
static std::string quoted_argument(const char* argument) {
  // Prints on one line without escaping non-ASCII UTF-8. Bytes that are not valid UTF-8 become
  // U+FFFD, so the output is always valid JSON text.
  return nlohmann::json(argument).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A null array and an empty one are reported differently. For {"x", "y z"} the line is: Arguments:
// "x" "y z".
static std::string arguments_line(gchar** args) {
  if (args == nullptr) return "Arguments: (none given)";
  if (args[0] == nullptr) return "Arguments: none";
  std::string line = "Arguments:";
  for (gchar** a = args; *a != nullptr; ++a) line += " " + quoted_argument(*a);
  return line;
}

// Draws at (x, *y), then moves *y down by the text's pixel height plus a 12 px gap, so successive
// calls stack their lines.
static void draw_text(cairo_t* cr, PangoLayout* layout, const char* font, const std::string& text,
                      double x, double* y, double r, double g, double b) {
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_move_to(cr, x, *y);
  pango_cairo_show_layout(cr, layout);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  *y += height + 12;
}

static void render_frame(FlView* self, int width, int height) {
  // Everything that can throw comes before the first cairo object, so a fault leaks none.
  const std::string arguments =
      arguments_line(fl_dart_project_get_dart_entrypoint_arguments(self->project));
  // The new surface's size is what fl_view_draw compares with the allocation to decide whether to
  // render again.
  g_clear_pointer(&self->frame, cairo_surface_destroy);
  self->frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(self->frame);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);

  PangoLayout* layout = pango_cairo_create_layout(cr);
  // Wraps 96 px short of the width: 48 px margins on each side, matching the x of 48 used for
  // every line.
  pango_layout_set_width(layout, (width - 96) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  double y = 72;
  draw_text(cr, layout, "Sans Bold 44", "Pellark", 48, &y, 0.96, 0.95, 0.92);
  draw_text(cr, layout, "Sans 15", arguments, 48, &y, 0.60, 0.64, 0.72);
  draw_text(cr, layout, "Sans 15", self->ui->identity.summary, 48, &y, 0.60, 0.64, 0.72);
  // The status line appears only after apply_status has set one.
  if (!self->ui->status.empty()) {
    draw_text(cr, layout, "Sans 15", self->ui->status, 48, &y, 0.18, 0.83, 0.77);
  }
  g_object_unref(layout);
  cairo_destroy(cr);
}

// Does nothing unless PELLARK_UI_REPORT names a file. Writes one key=value line per fact; an
// argument "ab" gives arg_hex=6162.
static void write_report(FlView* self, gboolean visible_before, gboolean focus_before) {
  const char* path = g_getenv("PELLARK_UI_REPORT");
  if (path == nullptr || *path == '\0') return;

  g_autoptr(GString) out = g_string_new(nullptr);
  gchar** args = fl_dart_project_get_dart_entrypoint_arguments(self->project);
  g_string_append_printf(out, "args_null=%d\n", args == nullptr);
  g_string_append_printf(out, "argc=%u\n", args == nullptr ? 0u : g_strv_length(args));
  for (gchar** a = args; a != nullptr && *a != nullptr; ++a) {
    g_string_append_printf(out, "arg=%s\n", quoted_argument(*a).c_str());
    // The exact bytes, which the quoted form cannot always give back.
    g_string_append(out, "arg_hex=");
    for (const char* c = *a; *c != '\0'; ++c) {
      g_string_append_printf(out, "%02x", static_cast<unsigned char>(*c));
    }
    g_string_append_c(out, '\n');
  }
  g_string_append_printf(out, "updater_loaded=%d\n", self->ui->channel.library_loaded());
  g_string_append_printf(out, "identity=%s\n", self->ui->identity.answer.c_str());

  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(self));
  // Window facts are written only when the toplevel is a GtkWindow. The backend, visibility and
  // focus lines are written in every case.
  if (GTK_IS_WINDOW(top)) {
    GtkWindow* window = GTK_WINDOW(top);
    const gchar* title = gtk_window_get_title(window);
    g_string_append_printf(out, "title=%s\n", title != nullptr ? title : "");
    GtkWidget* bar = gtk_window_get_titlebar(window);
    gboolean header = bar != nullptr && GTK_IS_HEADER_BAR(bar);
    g_string_append_printf(out, "headerbar=%d\n", header);
    if (header) {
      const gchar* bar_title = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
      g_string_append_printf(out, "headerbar_title=%s\n", bar_title != nullptr ? bar_title : "");
      g_string_append_printf(out, "headerbar_close=%d\n",
                             gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)));
    }
    int w = 0, h = 0;
    gtk_window_get_default_size(window, &w, &h);
    g_string_append_printf(out, "default_size=%dx%d\n", w, h);
    const gchar* icon_name = gtk_window_get_icon_name(window);
    g_string_append_printf(out, "icon_name=%s\n", icon_name != nullptr ? icon_name : "");
    GdkPixbuf* icon = gtk_window_get_icon(window);
    if (icon != nullptr) {
      g_string_append_printf(out, "icon=%dx%d\n", gdk_pixbuf_get_width(icon),
                             gdk_pixbuf_get_height(icon));
    } else {
      g_string_append(out, "icon=none\n");
    }
  }
  // The type name of the display, such as GdkX11Display or GdkWaylandDisplay.
  g_string_append_printf(out, "backend=%s\n", G_OBJECT_TYPE_NAME(gtk_widget_get_display(top)));
  g_string_append_printf(out, "visible_before_first_frame=%d\n", visible_before);
  g_string_append_printf(out, "visible_after_first_frame=%d\n", gtk_widget_get_visible(top));
  // Focus within the window: showing a window that has none would pick one itself.
  g_string_append_printf(out, "focus_before_first_frame=%d\n", focus_before);
  g_string_append_printf(out, "focus_after_first_frame=%d\n",
                         gtk_widget_is_focus(GTK_WIDGET(self)));

  // Written whole, then renamed, so a reader never sees half a report.
  gchar* partial = g_strconcat(path, ".partial", nullptr);
  // If writing fails, nothing is renamed and any earlier report at `path` stays as it was.
  if (g_file_set_contents(partial, out->str, static_cast<gssize>(out->len), nullptr)) {
    (void)g_rename(partial, path);
  }
  g_free(partial);
}

namespace {

// Carries one status text from the update thread to the main loop. `view` holds a reference taken
// before the hand-off and dropped by apply_status.
struct StatusUpdate {
  FlView* view;  // owned reference
  std::string text;
};

gboolean apply_status(gpointer data) {
  // The unique_ptr frees the update however this callback ends, including when render_frame throws
  // inside guarded.
  std::unique_ptr<StatusUpdate> update(static_cast<StatusUpdate*>(data));
  FlView* view = update->view;
  view->ui->status = std::move(update->text);
  // The drawn frame is cached: the new line only shows once the frame is rendered again.
  if (view->frame != nullptr) {
    pellark::ui::guarded("status line", [view] {
      render_frame(view, cairo_image_surface_get_width(view->frame),
                   cairo_image_surface_get_height(view->frame));
    });
  }
  gtk_widget_queue_draw(GTK_WIDGET(view));
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

// Runs on its own thread with the reference taken in start_update_cycle. It checks every 50 ms,
// without a time limit, for the file named by PELLARK_UI_UPDATE_AFTER. The view's state is changed
// only through idle callbacks on the main loop.
gpointer update_cycle_thread(gpointer data) {
  auto* view = static_cast<FlView*>(data);
  // PELLARK_UI_UPDATE_AFTER names a file whose appearance lets the cycle start: the demo takes
  // its screenshot of the old version first.
  const char* go = g_getenv("PELLARK_UI_UPDATE_AFTER");
  while (go != nullptr && *go != '\0' && !g_file_test(go, G_FILE_TEST_EXISTS)) g_usleep(50000);
  pellark::ui::guarded("update cycle", [view] {
    pellark::ui::run_update_cycle(
        view->ui->channel, g_getenv("PELLARK_RELEASE_FEED"), [view](std::string text) {
          auto update = std::make_unique<StatusUpdate>(StatusUpdate{view, std::move(text)});
          // The reference is taken only after the update exists, so a failed allocation leaks
          // none; release then hands the update to apply_status.
          g_object_ref(view);
          g_idle_add(apply_status, update.release());
        });
  });
  g_object_unref(view);
  return nullptr;
}

gboolean start_update_cycle(gpointer data) {
  // Off the main thread, like UI code calling native code from its own isolate.
  GThread* thread = g_thread_new("ui-update", update_cycle_thread, g_object_ref(data));
  g_thread_unref(thread);
  return G_SOURCE_REMOVE;
}

gboolean first_frame(gpointer data) {
  FlView* self = FL_VIEW(data);
  // Cleared first, so dispose never removes a source that has already fired.
  self->first_frame_source = 0;
  // Whatever the UI program makes of the updater, the engine still draws and shows its frame.
  pellark::ui::guarded("identity", [self] {
    self->ui->channel = pellark::ui::RequestChannel::bind();
    self->ui->identity = pellark::ui::ask_identity(self->ui->channel);
  });

  GtkWidget* widget = GTK_WIDGET(self);
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // While the window is still hidden, the widget has no real size yet, so the window's default
  // size is used. An unset default of -1 ends up as a 1×1 frame, which fl_view_draw renders again
  // at the allocated size.
  if ((width <= 1 || height <= 1) && GTK_IS_WINDOW(top)) {
    gtk_window_get_default_size(GTK_WINDOW(top), &width, &height);
  }
  pellark::ui::guarded(
      "first frame", [self, width, height] { render_frame(self, MAX(width, 1), MAX(height, 1)); });

  // Captured before emission, so the report shows the state both before and after the signal's
  // handlers, which may show the window.
  gboolean visible_before = gtk_widget_get_visible(top);
  gboolean focus_before = gtk_widget_is_focus(widget);
  // Set before emitting, so realize never schedules another first frame for this view.
  self->first_frame_emitted = TRUE;
  g_signal_emit(self, first_frame_signal, 0);
  pellark::ui::guarded("report", [self, visible_before, focus_before] {
    write_report(self, visible_before, focus_before);
  });

  const char* feed = g_getenv("PELLARK_RELEASE_FEED");
  if (feed != nullptr && *feed != '\0') {
    // Defaults to a 1500 ms delay. The timeout keeps its own reference until it has fired, via the
    // g_object_unref destroy notify.
    g_timeout_add_full(G_PRIORITY_DEFAULT, env_milliseconds("PELLARK_DEMO_DELAY_MS", 1500),
                       start_update_cycle, g_object_ref(self), g_object_unref);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

static void fl_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  FlView* self = FL_VIEW(widget);
  // Realizing again after an unrealize schedules nothing new.
  if (self->first_frame_emitted || self->first_frame_source != 0) return;
  // PELLARK_UI_FIRST_FRAME_DELAY_MS stands for an engine that is slow to produce its frame.
  self->first_frame_source =
      g_timeout_add(env_milliseconds("PELLARK_UI_FIRST_FRAME_DELAY_MS", 0), first_frame, self);
}

static gboolean fl_view_draw(GtkWidget* widget, cairo_t* cr) {
  FlView* self = FL_VIEW(widget);
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  // Until the first frame exists, only the background is painted.
  if (self->frame == nullptr) {
    gdk_cairo_set_source_rgba(cr, &self->background);
    cairo_paint(cr);
    return FALSE;
  }
  // A frame of 800×600 in an allocation of 1024×768 is rendered again at 1024×768 before it is
  // painted.
  if (cairo_image_surface_get_width(self->frame) != width ||
      cairo_image_surface_get_height(self->frame) != height) {
    pellark::ui::guarded("redraw", [self, width, height] { render_frame(self, width, height); });
  }
  cairo_set_source_surface(cr, self->frame, 0, 0);
  cairo_paint(cr);
  return FALSE;
}

// Clears each field, so a second dispose does no harm. `ui` survives until finalize: the update
// thread and pending status updates hold references, so finalize waits for them, while an
// apply_status that runs after dispose finds no frame and only stores the text.
static void fl_view_dispose(GObject* object) {
  FlView* self = FL_VIEW(object);
  if (self->first_frame_source != 0) {
    g_source_remove(self->first_frame_source);
    self->first_frame_source = 0;
  }
  g_clear_pointer(&self->frame, cairo_surface_destroy);
  g_clear_object(&self->project);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static void fl_view_finalize(GObject* object) {
  delete FL_VIEW(object)->ui;
  G_OBJECT_CLASS(fl_view_parent_class)->finalize(object);
}

static FlPluginRegistrar* fl_view_get_registrar_for_plugin(FlPluginRegistry* registry,
                                                           const gchar* name) {
  // Creates a new registrar on every call.
  return fl_plugin_registrar_new(FL_VIEW(registry), name);
}

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = fl_view_get_registrar_for_plugin;
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_view_finalize;
  GTK_WIDGET_CLASS(klass)->realize = fl_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = fl_view_draw;
  first_frame_signal = g_signal_new("first-frame", fl_view_get_type(), G_SIGNAL_RUN_LAST, 0,
                                    nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

// The background starts opaque black, and the view can take keyboard focus.
static void fl_view_init(FlView* self) {
  // No exception out of an instance initialiser; out of memory ends the process, as g_new does.
  self->ui = new (std::nothrow) UiState();
  if (self->ui == nullptr) g_error("out of memory");
  self->background = GdkRGBA{0.0, 0.0, 0.0, 1.0};
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

FlView* fl_view_new(FlDartProject* project) {
  // Anything that is not a project logs a critical and returns null. The view keeps a reference to
  // the project until dispose.
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));
  return self;
}

void fl_view_set_background_color(FlView* view, const GdkRGBA* color) {
  g_return_if_fail(FL_IS_VIEW(view));
  g_return_if_fail(color != nullptr);
  // Before the first frame the colour is only stored; fl_view_draw and the first render use it.
  view->background = *color;
  if (view->frame != nullptr) {
    // Later frames follow the new colour; the first one is already out.
    pellark::ui::guarded("background", [view] {
      render_frame(view, cairo_image_surface_get_width(view->frame),
                   cairo_image_surface_get_height(view->frame));
    });
    gtk_widget_queue_draw(GTK_WIDGET(view));
  }
}
