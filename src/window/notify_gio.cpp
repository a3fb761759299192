// Desktop notices through the desktop's notification service (org.freedesktop.Notifications) on
// the session bus, with GIO's GDBus, built as the module velmo-notify.so
// (window/notify_module.h). Every bus call and signal runs on the module's own thread, which
// runs a GLib main loop of its own context: it neither needs nor disturbs the GTK loop of a
// window, and works the same in browser mode, where no GTK loop runs at all.
#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "window/notify_module.h"

namespace notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kOpenFolderLabel = "打开文件夹";
// Lets the desktop show the program's icon and name beside the notice.
constexpr const char* kDesktopEntry = "net.velmo.Velmo";
// A notice the service has not answered within this many milliseconds is given up.
constexpr int kCallTimeoutMs = 5000;
// Notices asked for while the bus is still being connected; later ones are dropped.
constexpr std::size_t kMaxPending = 16;
// Open notices whose folder is remembered for their action; the oldest is forgotten first.
constexpr std::size_t kMaxRemembered = 64;

// Set once by the program before it uses anything else of the module.
VelmoNotifyLogSink g_log = nullptr;

void Log(const std::string& line) {
  if (g_log != nullptr) g_log(line.c_str());
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct Notice {
  std::string summary;
  std::string body;
  std::string folder;  // empty: no open-folder action
};

// The session bus's address as the desktop publishes it. GIO's own lookup would fall back to
// starting a bus ("autolaunch:"), which a program showing a notice must never do.
std::string SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

class Notifier {
 public:
  Notifier(std::string appName, VelmoOpenFolder openFolder, void* context)
      : appName_(std::move(appName)),
        openFolder_(openFolder),
        openContext_(context),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        thread_([this] { Run(); }) {}

  ~Notifier() {
    // Quit from inside the loop: a quit that came before the loop started would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread: the notice is handed to the module's thread.
  void Show(Notice notice) {
    struct Job {
      Notifier* self;
      Notice notice;
    };
    auto job = std::make_unique<Job>(Job{this, std::move(notice)});
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->self->Send(std::move(job->notice));
          return G_SOURCE_REMOVE;
        },
        job.release(), [](gpointer data) { std::unique_ptr<Job> owned(static_cast<Job*>(data)); });
  }

 private:
  enum class Bus { kConnecting, kConnected, kUnavailable };

  // The module's thread: connects, then serves calls and signals until the destructor.
  void Run() {
    g_main_context_push_thread_default(context_);
    const std::string address = SessionBusAddress();
    if (address.empty()) {
      GiveUp("no session bus");
    } else {
      g_dbus_connection_new_for_address(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, OnConnected, this);
    }
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  }

  static void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Notifier*>(data);
    GError* raw = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &raw);
    ErrorPtr error(raw);
    if (bus == nullptr) return self->GiveUp(error ? error->message : "no connection");
    // A bus that goes away must not take the program with it.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    self->bus_ = bus;
    self->state_ = Bus::kConnected;
    // Any sender: the ids answer for themselves, since only our own notices are remembered.
    for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
      g_dbus_connection_signal_subscribe(bus, nullptr, kInterface, member, kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, self, nullptr);
    }
    for (Notice& notice : std::exchange(self->pending_, {})) self->Send(std::move(notice));
  }

  // Said once; from then on every notice is dropped without a word.
  void GiveUp(const std::string& why) {
    state_ = Bus::kUnavailable;
    pending_.clear();
    Complain(why);
  }
  void Complain(const std::string& why) {
    if (complained_) return;
    complained_ = true;
    Log("桌面通知不可用:" + why);
  }

  void Send(Notice notice) {
    switch (state_) {
      case Bus::kUnavailable:
        return;
      case Bus::kConnecting:
        if (pending_.size() < kMaxPending) pending_.push_back(std::move(notice));
        return;
      case Bus::kConnected:
        break;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!notice.folder.empty()) {
      g_variant_builder_add(&actions, "s", VELMO_NOTIFY_OPEN_FOLDER);
      g_variant_builder_add(&actions, "s", kOpenFolderLabel);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, "", notice.summary.c_str(),
                      notice.body.c_str(), &actions, &hints, -1);
    struct Call {
      Notifier* self;
      std::string folder;
    };
    auto call = std::make_unique<Call>(Call{this, std::move(notice.folder)});
    g_dbus_connection_call(
        bus_, kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          ErrorPtr error(raw);
          if (reply == nullptr) return call->self->Complain(error ? error->message : "no reply");
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          call->self->Remember(id, std::move(call->folder));
        },
        call.release());
  }

  void Remember(guint32 id, std::string folder) {
    if (folder.empty()) return;
    // Services count their ids up, so the smallest is the oldest.
    if (folders_.size() >= kMaxRemembered) folders_.erase(folders_.begin());
    folders_[id] = std::move(folder);
  }

  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Notifier*>(data);
    if (g_strcmp0(member, "ActionInvoked") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      const auto it = self->folders_.find(id);
      if (it != self->folders_.end() && g_strcmp0(key, VELMO_NOTIFY_OPEN_FOLDER) == 0)
        self->openFolder_(self->openContext_, it->second.c_str());
    } else if (g_strcmp0(member, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->folders_.erase(id);
    }
  }

  // Constant after construction.
  const std::string appName_;
  const VelmoOpenFolder openFolder_;
  void* const openContext_;
  GMainContext* const context_;
  GMainLoop* const loop_;

  // The module's thread only.
  GDBusConnection* bus_ = nullptr;
  Bus state_ = Bus::kConnecting;
  bool complained_ = false;
  std::vector<Notice> pending_;
  std::map<guint32, std::string> folders_;  // open notice's id → the folder of its action

  std::thread thread_;  // last: starts once everything above is in place
};

std::unique_ptr<Notifier> g_notifier;

void SetLog(VelmoNotifyLogSink sink) {
  g_log = sink;
}

void Start(const char* appName, VelmoOpenFolder openFolder, void* context) {
  if (!g_notifier) g_notifier = std::make_unique<Notifier>(appName, openFolder, context);
}

void Show(const char* summary, const char* body, const char* folder) {
  if (!g_notifier) return;
  g_notifier->Show({summary != nullptr ? summary : "", body != nullptr ? body : "",
                    folder != nullptr ? folder : ""});
}

constexpr VelmoNotifyModule kModule{VELMO_NOTIFY_ABI, SetLog, Start, Show};

}  // namespace
}  // namespace notify

// The module's only exported symbol (everything else is built with hidden visibility).
extern "C" __attribute__((visibility("default"))) const VelmoNotifyModule* velmo_notify_module() {
  return &notify::kModule;
}
