// The native window and its file choosers on GTK 3 + WebKitGTK 4.1, built as the module
// velmo-window.so (window/window_module.h). Every GTK call happens on the thread that runs the
// GTK main loop; command threads reach it only through g_idle_add and wait for the answer on a
// condition variable.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "window/window_module.h"

namespace window {
namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
// Shown behind the page until it paints, and wherever it leaves the background transparent.
constexpr GdkRGBA kBackground{27 / 255.0, 38 / 255.0, 54 / 255.0, 1.0};
constexpr const char* kBackgroundCss = "window { background-color: rgb(27, 38, 54); }";

// Set once by the program before it uses anything else of the module.
VelmoLogSink g_log = nullptr;

void Log(const std::string& line) {
  if (g_log != nullptr) g_log(line.c_str());
}

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// ---------------------------------------------------------------------------------------------
// Where a link leads. The page may move freely within the origin it was loaded from; anything
// else belongs to the user's browser, never to this window.

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;  // -1: the scheme's default port
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  Origin origin;
  origin.scheme = g_uri_get_scheme(parsed);
  if (const char* host = g_uri_get_host(parsed)) {
    GCharPtr lower(g_ascii_strdown(host, -1));
    origin.host = lower.get();
  }
  origin.port = g_uri_get_port(parsed);
  g_uri_unref(parsed);
  return origin;
}

enum class Destination { kPage, kLocalOnly, kElsewhere };

Destination Classify(const std::optional<Origin>& page, const char* uri) {
  auto target = OriginOf(uri);
  if (!target) return Destination::kLocalOnly;  // nothing we can hand to a browser either
  if (page && *target == *page) return Destination::kPage;
  // Documents made inside the page itself never leave it.
  for (const char* scheme : {"about", "data", "blob"})
    if (target->scheme == scheme) return Destination::kLocalOnly;
  return Destination::kElsewhere;
}

void OnExternalLaunched(GObject*, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &raw)) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    Log(std::string("无法用默认浏览器打开链接:") + (error ? error->message : ""));
  }
}

void OpenInBrowser(const char* uri) {
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, OnExternalLaunched, nullptr);
}

// ---------------------------------------------------------------------------------------------
// File choosers asked for by command threads and answered on the GTK thread.

enum class DialogKind { kOpenFiles, kSaveFile };

struct DialogAnswer {
  VelmoDialogOutcome outcome = VELMO_DIALOG_CANCELED;
  std::vector<std::string> paths;  // when outcome is VELMO_DIALOG_CHOSEN
};

class DialogRequest {
 public:
  DialogRequest(DialogKind kind, std::string path) : kind(kind), path(std::move(path)) {}

  // Constant after construction.
  const DialogKind kind;
  const std::string path;  // initial folder (open) or proposed file (save)

  // GTK thread only: the chooser while it is on screen.
  GtkFileChooserNative* chooser = nullptr;

  bool Answered() {
    base::MutexLock lock(mutex_);
    return done_;
  }
  // The first answer counts; later ones (a response racing the window's end) are dropped.
  void Answer(DialogAnswer answer) {
    {
      base::MutexLock lock(mutex_);
      if (done_) return;
      answer_ = std::move(answer);
      done_ = true;
    }
    answered_.NotifyAll();
  }
  DialogAnswer Wait() {
    base::MutexLock lock(mutex_);
    while (!done_) answered_.Wait(mutex_);
    return answer_;
  }

 private:
  base::Mutex mutex_;
  base::CondVar answered_;
  bool done_ GUARDED_BY(mutex_) = false;
  DialogAnswer answer_ GUARDED_BY(mutex_);
};

// Knows whether the GTK main loop is there to show dialogs and which requests are still open,
// so that the loop's end can release every waiting command thread.
class DialogBroker {
 public:
  // False when no loop will pick the request up (the window is not running).
  bool Submit(const std::shared_ptr<DialogRequest>& request, bool onGtkThread) {
    base::MutexLock lock(mutex_);
    if (closed_ || (!serving_ && !onGtkThread)) return false;
    open_.push_back(request);
    return true;
  }
  void Finish(DialogRequest* request, DialogAnswer answer) {
    std::shared_ptr<DialogRequest> keep;
    {
      base::MutexLock lock(mutex_);
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->get() == request) {
          keep = std::move(*it);
          open_.erase(it);
          break;
        }
      }
    }
    request->Answer(std::move(answer));
  }
  void StartServing() {
    base::MutexLock lock(mutex_);
    if (!closed_) serving_ = true;
  }
  // Refuses every later request, for good; the open ones are handed to the caller.
  std::vector<std::shared_ptr<DialogRequest>> Close() {
    base::MutexLock lock(mutex_);
    closed_ = true;
    serving_ = false;
    return std::exchange(open_, {});
  }
  bool Closed() {
    base::MutexLock lock(mutex_);
    return closed_;
  }
  std::vector<std::shared_ptr<DialogRequest>> StopServing() {
    base::MutexLock lock(mutex_);
    serving_ = false;
    return std::exchange(open_, {});
  }

 private:
  base::Mutex mutex_;
  bool serving_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;  // CancelAll ran: no dialog is shown any more
  std::vector<std::shared_ptr<DialogRequest>> open_ GUARDED_BY(mutex_);
};

DialogBroker& Broker() {
  static DialogBroker broker;
  return broker;
}

// ---------------------------------------------------------------------------------------------
// Files dropped on the window. The web view would hand them to the page as contents without
// paths; the program shares them where they are instead, so a drag of files never reaches the
// page: its motion, leave and drop are answered here, ahead of the view's own handlers.

// Set before the window runs; read on the GTK thread.
VelmoDropSink g_dropSink = nullptr;
void* g_dropContext = nullptr;

void SetDropSink(VelmoDropSink sink, void* context) {
  g_dropSink = sink;
  g_dropContext = context;
}

// The drag's uri-list target when it carries one from another program and drops are taken;
// GDK_NONE otherwise. A drag that starts inside the page (a link) stays the page's.
GdkAtom UriTarget(GtkWidget* widget, GdkDragContext* context) {
  if (g_dropSink == nullptr || gtk_drag_get_source_widget(context) != nullptr) return GDK_NONE;
  GtkTargetList* uris = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(uris, 0);
  const GdkAtom target = gtk_drag_dest_find_target(widget, context, uris);
  gtk_target_list_unref(uris);
  return target;
}

gboolean OnDragMotion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (UriTarget(widget, context) == GDK_NONE) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

void OnDragLeave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (UriTarget(widget, context) != GDK_NONE) g_signal_stop_emission_by_name(widget, "drag-leave");
}

// Marks the drop whose data we asked for, so the view still gets data it asked for itself.
gboolean g_awaitingDrop = FALSE;

gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  const GdkAtom target = UriTarget(widget, context);
  if (target == GDK_NONE) return FALSE;
  g_awaitingDrop = TRUE;
  gtk_drag_get_data(widget, context, target, time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void OnDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint,
                        GtkSelectionData* data, guint, guint time, gpointer) {
  if (!g_awaitingDrop) return;
  g_awaitingDrop = FALSE;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const gint length = gtk_selection_data_get_length(data);
  const guchar* bytes = gtk_selection_data_get_data(data);
  const bool received = length > 0 && bytes != nullptr;
  if (received && g_dropSink != nullptr) {
    const std::string uriList(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    g_dropSink(g_dropContext, uriList.c_str());
  }
  gtk_drag_finish(context, received ? TRUE : FALSE, FALSE, time);
}

// GTK thread only: the window that dialogs stay on top of (nullptr when none is open).
GtkWindow* g_dialogParent = nullptr;

void CloseChooser(DialogRequest* request) {
  GtkFileChooserNative* chooser = std::exchange(request->chooser, nullptr);
  if (chooser == nullptr) return;
  g_signal_handlers_disconnect_by_data(chooser, request);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
  g_object_unref(chooser);
}

void OnDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next)
      answer.paths.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(files, g_free);
  }
  // The chooser only offers local files, so an empty choice can only mean nothing was chosen.
  answer.outcome = answer.paths.empty() ? VELMO_DIALOG_CANCELED : VELMO_DIALOG_CHOSEN;
  CloseChooser(request);
  Broker().Finish(request, std::move(answer));  // `request` may be gone after this
}

void AddAllFilesFilter(GtkFileChooser* chooser) {
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "*");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);  // takes the floating reference
}

gboolean ShowDialog(gpointer data) {
  DialogRequest* request = static_cast<std::shared_ptr<DialogRequest>*>(data)->get();
  if (request->Answered()) return G_SOURCE_REMOVE;  // the window ended before we got here

  const bool open = request->kind == DialogKind::kOpenFiles;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      nullptr, g_dialogParent, open ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  AddAllFilesFilter(chooser);
  if (open) {
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (!request->path.empty()) gtk_file_chooser_set_current_folder(chooser, request->path.c_str());
  } else {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string& proposed = request->path;
    const auto slash = proposed.rfind('/');
    std::string folder;
    std::string name = proposed;
    if (slash != std::string::npos) {
      folder = slash == 0 ? "/" : proposed.substr(0, slash);
      name = proposed.substr(slash + 1);
    }
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  request->chooser = native;
  g_signal_connect(native, "response", G_CALLBACK(OnDialogResponse), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return G_SOURCE_REMOVE;
}

void DropRequestRef(gpointer data) {
  std::unique_ptr<std::shared_ptr<DialogRequest>> owned(
      static_cast<std::shared_ptr<DialogRequest>*>(data));
}

// Answers every dialog still open or queued when the main loop has ended. GTK thread.
void CancelOpenDialogs() {
  for (const auto& request : Broker().StopServing()) {
    CloseChooser(request.get());
    request->Answer({VELMO_DIALOG_CANCELED, {}});
  }
}

// Takes the choosers of cancelled requests off the screen. GTK thread.
gboolean CloseChoosers(gpointer data) {
  std::unique_ptr<std::vector<std::shared_ptr<DialogRequest>>> requests(
      static_cast<std::vector<std::shared_ptr<DialogRequest>>*>(data));
  for (const auto& request : *requests) CloseChooser(request.get());
  return G_SOURCE_REMOVE;
}

// The close hook's cancel: every waiting command thread gets DialogCanceled() now, whatever
// thread this runs on. The choosers are closed on the GTK thread (at once when this is it);
// the process normally ends before that matters.
void CancelEveryDialog() {
  auto requests = Broker().Close();
  for (const auto& request : requests) request->Answer({VELMO_DIALOG_CANCELED, {}});
  if (requests.empty()) return;
  auto owned = std::make_unique<std::vector<std::shared_ptr<DialogRequest>>>(std::move(requests));
  if (g_main_context_is_owner(g_main_context_default())) {
    CloseChoosers(owned.release());
  } else {
    g_idle_add(CloseChoosers, owned.release());
  }
}

DialogAnswer AskOnGtkThread(DialogKind kind, std::string path) {
  auto request = std::make_shared<DialogRequest>(kind, std::move(path));
  const bool onGtkThread = g_main_context_is_owner(g_main_context_default());
  if (!Broker().Submit(request, onGtkThread)) {
    return {Broker().Closed() ? VELMO_DIALOG_CANCELED : VELMO_DIALOG_NO_WINDOW, {}};
  }
  // The idle source owns one reference until it has run (or is dropped with its context).
  auto ref = std::make_unique<std::shared_ptr<DialogRequest>>(request);
  g_idle_add_full(G_PRIORITY_DEFAULT, ShowDialog, ref.release(), DropRequestRef);
  // Called from a GTK callback, nobody else would run the loop while we wait: run it here.
  if (onGtkThread)
    while (!request->Answered()) g_main_context_iteration(nullptr, TRUE);
  return request->Wait();
}

int AnswerThrough(const DialogAnswer& answer, VelmoPathSink sink, void* context) {
  if (answer.outcome == VELMO_DIALOG_CHOSEN)
    for (const std::string& path : answer.paths) sink(context, path.c_str());
  return answer.outcome;
}

// ---------------------------------------------------------------------------------------------
// The window itself. Lives on the GTK thread for the duration of RunNativeWindow.

class MainWindow {
 public:
  MainWindow(const char* url, void (*onClose)(void*), void* closeContext)
      : onClose_(onClose), closeContext_(closeContext), page_(OriginOf(url)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Velmo");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

    // Ephemeral: nothing the page does (cache, storage, history with the token URL) reaches
    // the disk.
    WebKitSettings* settings = PageSettings();
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "is-ephemeral", TRUE, nullptr));
    g_object_unref(settings);
    webkit_web_view_set_background_color(view_, &kBackground);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
    // Connected before the view's class handlers run, so a drag of files stops here.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(OnDragMotion), nullptr);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(OnDragLeave), nullptr);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), nullptr);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragDataReceived), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    webkit_web_view_load_uri(view_, url);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  ~MainWindow() { gtk_widget_destroy(window_); }
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* gtk() const { return GTK_WINDOW(window_); }

 private:
  // The page is a local application, not a web site: everything it does not use is off.
  // (Plug-ins and Java no longer exist in WebKitGTK 4.1, so there is nothing to switch off.)
  static WebKitSettings* PageSettings() {
    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    return settings;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->onClose_ != nullptr) self->onClose_(self->closeContext_);
    // The hook normally ends the process; if it came back, end the loop and let
    // RunNativeWindow tear the window down.
    gtk_main_quit();
    return TRUE;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing the page loads is meant to be saved by the web view.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const Destination where = Classify(self->page_, uri);
    // Within the page: follow. A request for a second window is never granted: this window
    // is the only one, and handing our own URLs to a browser could carry the token out.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && where != Destination::kElsewhere) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Only a click (or similar) of the user opens the browser, so no script can flood it.
    if (where == Destination::kElsewhere && webkit_navigation_action_is_user_gesture(action))
      OpenInBrowser(uri);
    return TRUE;
  }

  // Camera, microphone, location, notifications and the like: the page asks for none of them.
  static gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Constant after construction; GTK thread only.
  void (*onClose_)(void*);
  void* closeContext_;
  std::optional<Origin> page_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

const char* Describe() {
  static const std::string text =
      "GTK " + std::to_string(gtk_get_major_version()) + "." +
      std::to_string(gtk_get_minor_version()) + "." + std::to_string(gtk_get_micro_version()) +
      ", WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
      std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
  return text.c_str();
}

void SetLog(VelmoLogSink sink) {
  g_log = sink;
}

int Available() {
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) return 0;
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  // GTK set every locale category from the environment, which would let a user's locale change
  // how the rest of the program prints and parses numbers.
  std::setlocale(LC_NUMERIC, "C");
  return 1;
}

int Run(const char* url, void (*onClose)(void*), void* closeContext) {
  if (!Available()) return 1;
  // Dialogs asked for while the window is still being built wait in the loop's queue.
  Broker().StartServing();
  MainWindow window(url, onClose, closeContext);
  g_dialogParent = window.gtk();
  gtk_main();
  CancelOpenDialogs();
  g_dialogParent = nullptr;
  return 0;
}

int OpenFiles(const char* initialDir, VelmoPathSink sink, void* context) {
  return AnswerThrough(AskOnGtkThread(DialogKind::kOpenFiles, initialDir), sink, context);
}

int SaveFile(const char* proposedPath, VelmoPathSink sink, void* context) {
  return AnswerThrough(AskOnGtkThread(DialogKind::kSaveFile, proposedPath), sink, context);
}

constexpr VelmoWindowModule kModule{
    VELMO_WINDOW_ABI, Describe,          SetLog,      Available, Run, OpenFiles,
    SaveFile,         CancelEveryDialog, SetDropSink,
};

}  // namespace
}  // namespace window

// The module's only exported symbol (everything else is built with hidden visibility).
extern "C" __attribute__((visibility("default"))) const VelmoWindowModule* velmo_window_module() {
  return &window::kModule;
}
