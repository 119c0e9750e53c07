/*
 * Puts a tray item with a menu on the session bus and answers the desktop's calls about it.
 * Connect opens a connection, exports the item and menu objects, takes a bus name and then looks
 * out for the watcher, with which the item registers when it appears. Callbacks and menu changes
 * run on the item's own GMainContext, driven by Run, so the entries need no lock: SetMenu,
 * SetLabel and SetEnabled post their work there, while Quit and Shown use atomics. Run withdraws
 * the item as it ends, and must have returned before the object is destroyed.
 */
#include "lib/sni/status_item.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/core.h>

namespace brisol::sni {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr uint32_t kMenuVersion = 3;

// The two interfaces as desktops expect them.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// Consumes the error: the text is copied out before the free, so the caller must not use or free
// its pointer afterwards. Null gives "unknown error".
std::string TakeMessage(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Menu labels mark their access key with "_": a literal one is doubled.
std::string MenuLabel(const std::string& label) {
  // Applied when a label is sent, in EntryProperties and SetLabel, so "a_b" goes out as "a__b"
  // while the entries keep the plain text.
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Declaring the array type up front lets an empty list still yield a valid, empty a(iiay). The
// result is floating: the container or reply that takes it becomes its owner.
GVariant* PixmapsVariant(const std::vector<Pixmap>& icons) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : icons) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

std::atomic<int> g_items{0};

}  // namespace

// A non-empty address from the environment is returned as it is. Otherwise a socket must exist in
// the runtime directory: XDG_RUNTIME_DIR=/run/user/1000 then gives unix:path=/run/user/1000/bus.
Result<std::string> SessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Characters with a meaning in D-Bus addresses, such as a comma, are percent-escaped, so
      // that an odd directory name is not read as another key or address.
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return Unexpected(
      Errorf("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no "
             "$XDG_RUNTIME_DIR/bus)"));
}

// The state behind a StatusItem. GLib holds its address as callback data, so it stays put on the
// heap while the unique_ptr to it moves, and it has to outlive those callbacks; pending_calls lets
// the destructor wait for the outstanding ones.
struct StatusItem::Impl {
  Options options;
  GMainContext* ctx = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GCancellable* cancel = nullptr;
  std::string bus_name;
  // GLib hands out non-zero ids, so 0 in these four fields marks something not set up yet, which
  // teardown skips.
  guint item_object = 0;
  guint menu_object = 0;
  guint watch = 0;
  gulong closed_handler = 0;
  int pending_calls = 0;  // calls whose answer is still to come back to the loop
  // Atomic because Quit and Shown touch these two flags directly, without posting to the loop.
  std::atomic<bool> quit{false};
  std::atomic<bool> shown{false};
  // Set by Withdraw and never cleared; from then on Emit drops its signals and Register does
  // nothing.
  bool withdrawn = false;

  // The menu: touched on the loop only.
  std::vector<MenuEntry> entries;
  // Goes up with each SetMenu and travels in LayoutUpdated and in GetLayout replies, so that the
  // desktop can tell whether its copy is stale.
  uint32_t revision = 1;

  // Cleans up from whatever stage setup reached, since a failed Connect ends here too. The order
  // counts: withdraw while the connection is alive, cancel the rest, wait for the answers, close
  // the connection, and drop the context last.
  ~Impl() {
    if (ctx == nullptr) return;
    // The answers still due come back to this context: wait for them here.
    g_main_context_push_thread_default(ctx);
    // The waits below still dispatch bus events, which would otherwise reach the host in the
    // middle of the destruction.
    options.on_host = nullptr;
    Withdraw();
    // Makes a registration still under way end early with a cancelled error, which its handler
    // does not report.
    if (cancel != nullptr) g_cancellable_cancel(cancel);
    IterateUntil([this] { return pending_calls == 0; });
    if (bus != nullptr) {
      // Closing would otherwise emit "closed" and run OnClosed on this half-destroyed object.
      if (closed_handler != 0) g_signal_handler_disconnect(bus, closed_handler);
      bool closed = false;
      g_dbus_connection_close(
          bus, nullptr, [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &closed);
      IterateUntil([&] { return closed; });
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx);
    if (cancel != nullptr) g_object_unref(cancel);
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_unref(ctx);
  }

  // Runs the loop's work on this thread until `done` holds or the time-out
  // passed (the context must be this thread's default, or free).
  template <typename Done>
  bool IterateUntil(Done done) {
    bool expired = false;
    // Besides setting the limit, the timer wakes the blocking iteration when nothing else happens;
    // without it a silent bus would hang the loop. Its flag is a local, so the source is destroyed
    // before returning.
    GSource* timer = g_timeout_source_new(static_cast<guint>(options.timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, ctx);
    while (!done() && !expired) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    // Asked again, so that work finishing in the same iteration as the timer still counts.
    return done();
  }

  // Runs fn on the loop. On the thread that owns the context at that moment, as inside a click,
  // GLib calls it before Post returns; from elsewhere it is queued and wakes a blocked iteration.
  // The heap copy is deleted by the destroy notify, whether fn ran or its source was dropped.
  void Post(std::function<void()> fn) {
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void Emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    if (withdrawn) {
      // The arguments arrive floating; sinking and releasing them frees them, where a plain return
      // would leak.
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, args, nullptr);
  }

  // The flag is stored before the callback runs, so a host that asks Shown() from inside it sees
  // the new state.
  void Host(bool is_shown, const std::string& why) {
    shown.store(is_shown);
    if (options.on_host) options.on_host(is_shown, why);
  }

  // -- registration with the watcher ---------------------------------------

  static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    // Also runs when a watcher comes back after a restart, so the item is registered with the new
    // one.
    static_cast<Impl*>(self)->Register();
  }

  static void WatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // GLib also reports the name as absent when the watch starts without an owner, so this can run
    // though no watcher was ever there; the old value of shown tells the cases apart. The message
    // is chosen before Host overwrites that value.
    impl->Host(false, impl->shown.load() ? "the StatusNotifierWatcher went away"
                                         : "no StatusNotifierWatcher on the session bus");
  }

  void Register() {
    if (withdrawn) return;
    // Paired with the decrement in the callback, which GLib runs whether the call succeeds, fails,
    // times out or is cancelled. A missed decrement would make teardown wait for its full
    // time-out.
    ++pending_calls;
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(options.timeout.count()), cancel,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          --impl->pending_calls;
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
            // A reply that arrives after Withdraw must not mark the item as shown again.
            if (!impl->withdrawn) impl->Host(true, "");
          } else if (!impl->withdrawn && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            impl->Host(false, "the StatusNotifierWatcher refused the item: " + TakeMessage(error));
            // TakeMessage has freed the error; clearing the pointer keeps the check below from
            // freeing it twice.
            error = nullptr;
          }
          if (error != nullptr) g_error_free(error);
        },
        this);
  }

  // -- the item --------------------------------------------------------------

  GVariant* ItemProperty(const std::string& name) {
    const auto& o = options;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(o.id.c_str());
    if (name == "Title") return g_variant_new_string(o.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return g_variant_new_string(o.icon_theme_path.c_str());
    if (name == "IconName") return g_variant_new_string(o.icon_name.c_str());
    if (name == "IconPixmap") return PixmapsVariant(o.icons);
    // The introspection declares these, so they need a value of the right type even with nothing
    // to show.
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return PixmapsVariant({});
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", PixmapsVariant({}), o.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);  // a click shows the menu
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // -- the menu --------------------------------------------------------------

  const MenuEntry* Find(int32_t id) const {
    // The first match wins. The pointer goes into `entries` and dies when SetMenu replaces them.
    // Id 0 is the menu itself and is meant to have no entry, so callers test for it before they
    // take null to mean unknown.
    for (const auto& e : entries) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  static bool Wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  }

  // A null entry stands for the menu root. Properties that do not apply are left out, such as
  // accessible-desc without a tooltip, and GetProperty reports such a gap as an error.
  GVariant* EntryProperties(const MenuEntry* e, const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
      if (Wanted(names, name)) {
        g_variant_builder_add(&b, "{sv}", name, value);
      } else {
        // The value is already built at this point; a floating one that no container takes has to
        // be freed by hand.
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (e == nullptr) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (e->separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(MenuLabel(e->label).c_str()));
      add("enabled", g_variant_new_boolean(e->enabled));
      if (!e->tooltip.empty()) add("accessible-desc", g_variant_new_string(e->tooltip.c_str()));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the (id, properties, children) node for an entry, or for the root with id 0 when e is
  // null. The menu is one level deep: only the root lists children, and any depth but 0 brings
  // them, so -1 (no limit) and 1 give the same tree.
  GVariant* Layout(const MenuEntry* e, int depth, const std::vector<std::string>& names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (e == nullptr && depth != 0) {
      for (const auto& child : entries) {
        g_variant_builder_add(&children, "v", Layout(&child, depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", e != nullptr ? e->id : 0, EntryProperties(e, names), &children);
  }

  // The iterator lends pointers into the array; the strings are copied, so callers may release the
  // variant straight after.
  static std::vector<std::string> Strings(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, array);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
  }

  static std::vector<int32_t> Ints(GVariant* array) {
    std::vector<int32_t> out;
    GVariantIter it;
    g_variant_iter_init(&it, array);
    gint32 v = 0;
    while (g_variant_iter_next(&it, "i", &v)) out.push_back(v);
    return out;
  }

  // A menu event; false for an unknown entry.
  bool Event(int32_t id, const std::string& event) {
    if (id == 0) return true;  // the menu itself: opened, closed
    const MenuEntry* e = Find(id);
    if (e == nullptr) return false;
    // A disabled entry takes no click, as on screen.
    if (event == "clicked" && e->enabled && !e->separator && e->on_click) {
      // Post runs at once on this thread, so a SetMenu inside the click would destroy the entry
      // and, without this copy, the very function being executed.
      auto click = e->on_click;  // the click may replace the menu
      click();
    }
    return true;
  }

  // Each branch answers the invocation exactly once, here or in the method it calls. A call left
  // unanswered would keep the desktop waiting until its own time-out.
  void MenuCall(const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
    if (method == "GetLayout") {
      GetLayout(params, call);
    } else if (method == "GetGroupProperties") {
      GetGroupProperties(params, call);
    } else if (method == "GetProperty") {
      GetProperty(params, call);
    } else if (method == "Event") {
      EventCall(params, call);
    } else if (method == "EventGroup") {
      EventGroup(params, call);
    } else if (method == "AboutToShow") {
      // Menu changes are announced by signals when they happen, so there is nothing to refetch
      // before showing.
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      AboutToShowGroup(params, call);
    } else {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method.c_str());
    }
  }

  void GetLayout(GVariant* params, GDBusMethodInvocation* call) {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const auto wanted = Strings(names);
    g_variant_unref(names);
    const MenuEntry* e = parent == 0 ? nullptr : Find(parent);
    if (parent != 0 && e == nullptr) return UnknownEntry(call, parent);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", revision, Layout(e, depth, wanted)));
  }

  void GetGroupProperties(GVariant* params, GDBusMethodInvocation* call) {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    auto wanted_ids = Ints(ids);
    const auto wanted = Strings(names);
    g_variant_unref(ids);
    g_variant_unref(names);
    // No ids means the entries of the whole menu, without the root. Unknown ids are skipped in
    // silence, unlike in GetProperty, because the reply has no place for errors.
    if (wanted_ids.empty()) {
      for (const auto& e : entries) wanted_ids.push_back(e.id);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (int32_t id : wanted_ids) {
      const MenuEntry* e = id == 0 ? nullptr : Find(id);
      if (id != 0 && e == nullptr) continue;
      g_variant_builder_add(&b, "(i@a{sv})", id, EntryProperties(e, wanted));
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  }

  void GetProperty(GVariant* params, GDBusMethodInvocation* call) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const MenuEntry* e = id == 0 ? nullptr : Find(id);
    if (id != 0 && e == nullptr) return UnknownEntry(call, id);
    // Asking for one name gives a dictionary with at most one key and keeps the rules in
    // EntryProperties. It is sunk because the lookup does not take it over; the value found has
    // its own reference, so props can go first.
    GVariant* props = g_variant_ref_sink(EntryProperties(e, {name}));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu entry %d has no property %s", id, name);
      return;
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
    g_variant_unref(value);
  }

  void EventCall(GVariant* params, GDBusMethodInvocation* call) {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The answer goes out first: a click may end the loop.
    if (Find(id) == nullptr && id != 0) return UnknownEntry(call, id);
    // `event` points into params, which belong to the invocation and may be freed once it is
    // answered; hence the copy.
    const std::string what = event;
    g_dbus_method_invocation_return_value(call, nullptr);
    Event(id, what);
  }

  void EventGroup(GVariant* params, GDBusMethodInvocation* call) {
    GVariant* events = g_variant_get_child_value(params, 0);
    // Copied out for the same reason as in EventCall: the answer is sent before the first click
    // runs.
    std::vector<std::pair<int32_t, std::string>> batch;
    GVariantIter it;
    g_variant_iter_init(&it, events);
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(&it, "(i&svu)", &id, &event, nullptr, nullptr)) batch.emplace_back(id, event);
    g_variant_unref(events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (const auto& [eid, what] : batch) {
      if (eid != 0 && Find(eid) == nullptr) g_variant_builder_add(&errors, "i", eid);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // Each id is looked up again here, so if one click replaces the menu, later events apply to
    // the new entries, and ids that are gone do nothing.
    for (const auto& [eid, what] : batch) Event(eid, what);
  }

  void AboutToShowGroup(GVariant* params, GDBusMethodInvocation* call) {
    GVariant* ids = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (int32_t id : Ints(ids)) {
      if (id != 0 && Find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                            g_variant_builder_end(&errors)));
  }

  static void UnknownEntry(GDBusMethodInvocation* call, int32_t id) {
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
  }

  GVariant* MenuProperty(const std::string& name) {
    if (name == "Version") return g_variant_new_uint32(kMenuVersion);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Announces one property without raising the revision, as the layout is unchanged. The value
  // must be encoded as EntryProperties would send it, with "_" doubled in a label for example, or
  // the signal and a later GetLayout would disagree.
  void EntryChanged(int32_t id, const char* name, GVariant* value) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", name, value);
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&updated, "(i@a{sv})", id, g_variant_builder_end(&props));
    Emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                       g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
  }

  // -- D-Bus entry points ------------------------------------------------------

  static void OnCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Both objects share one vtable, so the path tells them apart.
    if (std::string_view(path) == kMenuPath) return impl->MenuCall(method, params, call);
    // Activate, ContextMenu, SecondaryActivate, Scroll: the desktop shows the
    // menu itself (ItemIsMenu), nothing more is done here.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                                 GError** error, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    GVariant* value = std::string_view(path) == kMenuPath ? impl->MenuProperty(name) : impl->ItemProperty(name);
    // GDBus expects either a value or an error, so null must not be returned alone.
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
    return value;
  }

  static void OnClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
    // Nothing reconnects after this; the loop keeps running until Quit.
    static_cast<Impl*>(self)->Host(false, "the session bus connection closed");
  }

  // The objects come first and the name second, so that whoever sees the name can already call
  // them. A failure undoes nothing here: the Impl destructor unregisters the ids that were set.
  Status Export() {
    static const GDBusInterfaceVTable vtable = {OnCall, OnGetProperty, nullptr, {}};
    GError* error = nullptr;
    item_object = g_dbus_connection_register_object(
        bus, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable, this, nullptr, &error);
    if (item_object == 0) return Unexpected(Errorf("export {}: {}", kItemPath, TakeMessage(error)));
    menu_object = g_dbus_connection_register_object(
        bus, kMenuPath, g_dbus_node_info_lookup_interface(node, kMenuInterface), &vtable, this, nullptr, &error);
    if (menu_object == 0) return Unexpected(Errorf("export {}: {}", kMenuPath, TakeMessage(error)));
    // The name the watcher is given; the desktop finds the item under it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(options.timeout.count()), nullptr, &error);
    if (reply == nullptr) return Unexpected(Errorf("request the name {}: {}", bus_name, TakeMessage(error)));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // 1 means that this connection now owns the name. Because of the flag, a name held by another
    // connection brings a different answer at once instead of a place in the queue.
    if (answer != 1) return Unexpected(Errorf("the name {} is taken", bus_name));
    return Ok();
  }

  // Takes the item off the bus: the desktop drops it at once.
  void Withdraw() {
    // Called at the end of Run and again by the destructor, where the second call does nothing.
    // ctx must be the thread's default, or the answer to ReleaseName would not come back to the
    // loop iterated below.
    if (withdrawn || bus == nullptr) return;
    // Set before anything is dispatched below, so that late callbacks neither register the item
    // nor emit signals again.
    withdrawn = true;
    shown.store(false);
    if (watch != 0) g_bus_unwatch_name(watch);
    watch = 0;
    if (item_object != 0) g_dbus_connection_unregister_object(bus, item_object);
    if (menu_object != 0) g_dbus_connection_unregister_object(bus, menu_object);
    if (!g_dbus_connection_is_closed(bus)) {
      ++pending_calls;
      g_dbus_connection_call(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          static_cast<gint>(options.timeout.count()), nullptr,
          [](GObject* source, GAsyncResult* result, gpointer self) {
            --static_cast<Impl*>(self)->pending_calls;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
          },
          this);
      // Also covers a registration still under way, since both calls share the counter.
      IterateUntil([this] { return pending_calls == 0; });
    }
  }
};

// Blocks while it connects and requests the name. The item it returns is exported and named but
// not yet shown. An error at any stage returns early and leaves the cleanup to the Impl
// destructor.
Result<std::unique_ptr<StatusItem>> StatusItem::Connect(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->ctx = g_main_context_new();
  impl->cancel = g_cancellable_new();
  // The counter tells items of one process apart: in process 4711 the first name ends in -4711-1
  // and the second in -4711-2.
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_items);
  GError* error = nullptr;
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (impl->node == nullptr) return Unexpected(Errorf("status item interfaces: {}", TakeMessage(error)));

  // Everything made here answers on the item's own loop.
  g_main_context_push_thread_default(impl->ctx);
  // Declared after impl, so on an early return it pops the context before the Impl destructor
  // pushes it again.
  struct PopDefault {
    GMainContext* ctx;
    ~PopDefault() { g_main_context_pop_thread_default(ctx); }
  } pop{impl->ctx};

  struct Connecting {
    GDBusConnection* bus = nullptr;
    GError* error = nullptr;
    bool done = false;
  } connecting;
  // The message bus flag makes GLib send the Hello that a bus expects. As the connection is opened
  // by address and not shared, the destructor can close it without cutting off other users of the
  // session bus in this process.
  g_dbus_connection_new_for_address(
      impl->options.bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, impl->cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Connecting*>(data);
        c->bus = g_dbus_connection_new_for_address_finish(result, &c->error);
        c->done = true;
      },
      &connecting);
  if (!impl->IterateUntil([&] { return connecting.done; })) {
    // The callback writes to `connecting`, a local, so the cancelled attempt gets a second wait in
    // which to report before this frame goes. A connection that came through in the meantime is
    // released.
    g_cancellable_cancel(impl->cancel);
    impl->IterateUntil([&] { return connecting.done; });
    if (connecting.bus != nullptr) g_object_unref(connecting.bus);
    if (connecting.error != nullptr) g_error_free(connecting.error);
    return Unexpected(Errorf("connect to the session bus: no answer in {} ms", impl->options.timeout.count()));
  }
  if (connecting.bus == nullptr)
    return Unexpected(Errorf("connect to the session bus: {}", TakeMessage(connecting.error)));
  impl->bus = connecting.bus;
  // The bus going away must not end the process (GDBus's default for the
  // shared session connection).
  g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
  impl->closed_handler = g_signal_connect(impl->bus, "closed", G_CALLBACK(Impl::OnClosed), impl.get());

  if (auto st = impl->Export(); !st) return Unexpected(st.error());
  // Started last, because the watcher's appearance leads to Register, which needs the objects and
  // the name in place. The callbacks arrive through ctx, so the registration waits until Run
  // iterates it.
  impl->watch = g_bus_watch_name_on_connection(impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               Impl::WatcherAppeared, Impl::WatcherVanished, impl.get(), nullptr);
  return std::unique_ptr<StatusItem>(new StatusItem(std::move(impl)));
}

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type that unique_ptr can delete. The Impl destructor
// iterates the context on the calling thread, so no other thread may be inside Run.
StatusItem::~StatusItem() = default;

const std::string& StatusItem::BusName() const { return impl_->bus_name; }

bool StatusItem::Shown() const { return impl_->shown.load(); }

void StatusItem::Run() {
  // Makes the answers to calls sent from callbacks, such as the one in Register, come back to this
  // loop.
  g_main_context_push_thread_default(impl_->ctx);
  while (!impl_->quit.load()) g_main_context_iteration(impl_->ctx, TRUE);
  // Done while ctx is still the default, as the wait inside needs it. This is final: quit stays
  // set, so a second Run would return without showing the item.
  impl_->Withdraw();
  g_main_context_pop_thread_default(impl_->ctx);
}

void StatusItem::Quit() {
  // Stored before the wake-up, so that the woken loop sees it. If Run is not blocking yet, the
  // wake-up makes its next iteration return at once and is not lost.
  impl_->quit.store(true);
  g_main_context_wakeup(impl_->ctx);
}

void StatusItem::SetMenu(std::vector<MenuEntry> entries) {
  // The lambda is mutable so that it can move the entries out. Entries and revision change
  // together on the loop before the signal goes out; the first SetMenu announces revision 2, and
  // parent 0 means that the whole menu changed.
  impl_->Post([impl = impl_.get(), entries = std::move(entries)]() mutable {
    impl->entries = std::move(entries);
    ++impl->revision;
    impl->Emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", impl->revision, 0));
  });
}

void StatusItem::SetLabel(int32_t id, std::string label) {
  impl_->Post([impl = impl_.get(), id, label = std::move(label)] {
    for (auto& e : impl->entries) {
      // Compares the plain text, so setting the same label again sends no signal. The loop goes on
      // after a match, so entries that share an id are all updated.
      if (e.id != id || e.label == label) continue;
      e.label = label;
      impl->EntryChanged(id, "label", g_variant_new_string(MenuLabel(label).c_str()));
    }
  });
}

void StatusItem::SetEnabled(int32_t id, bool enabled) {
  impl_->Post([impl = impl_.get(), id, enabled] {
    for (auto& e : impl->entries) {
      // Event checks this flag on the same loop, so once it is false clicks are ignored even if
      // the desktop still draws the entry as enabled.
      if (e.id != id || e.enabled == enabled) continue;
      e.enabled = enabled;
      impl->EntryChanged(id, "enabled", g_variant_new_boolean(enabled));
    }
  });
}

}  // namespace brisol::sni
